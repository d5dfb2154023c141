# Kobo book downloads of `folioark serve` as a device fetches them, with our stub converter in
# place of the outside one: KEPUB conversion once per converter version, frozen failures.
find_program(FOLIOARK_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT FOLIOARK_SYSTEM_PYTHON3)
  find_program(FOLIOARK_SYSTEM_PYTHON3 python3 REQUIRED)
endif()
add_test(NAME e2e_kobo_download COMMAND ${FOLIOARK_SYSTEM_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/kobo/kobo_download_e2e_test.py $<TARGET_FILE:folioark>)
set_tests_properties(e2e_kobo_download PROPERTIES TIMEOUT 300 LABELS e2e ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
