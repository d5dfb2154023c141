# KOReader progress sync of `folioark serve`, spoken by a Python client written from the
# protocol: authentication, the three kinds of document id, exact round trips of the
# percentage, the mirror to and from the web reader, hidden books and the sync switch.
find_program(FOLIOARK_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT FOLIOARK_SYSTEM_PYTHON3)
  find_program(FOLIOARK_SYSTEM_PYTHON3 python3 REQUIRED)
endif()
add_test(NAME e2e_koreader COMMAND ${FOLIOARK_SYSTEM_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/koreader/koreader_e2e_test.py $<TARGET_FILE:folioark>)
set_tests_properties(e2e_koreader PROPERTIES TIMEOUT 300 LABELS e2e ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
