# Kobo reading state, annotations, reading services and store calls of `folioark serve`,
# spoken by a Python client written from the device protocol, with a loopback stub for the
# vendor's store and reading services.
find_program(FOLIOARK_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT FOLIOARK_SYSTEM_PYTHON3)
  find_program(FOLIOARK_SYSTEM_PYTHON3 python3 REQUIRED)
endif()
add_test(NAME e2e_kobo_state COMMAND ${FOLIOARK_SYSTEM_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/kobo_state/kobo_state_e2e_test.py $<TARGET_FILE:folioark>)
set_tests_properties(e2e_kobo_state PROPERTIES TIMEOUT 300 LABELS e2e ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
