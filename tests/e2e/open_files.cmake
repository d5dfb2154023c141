# `folioark serve` under an open-file limit of 1,024 (prlimit): one user's HTTP/2 downloads over
# twelve connections take no more than their share of the descriptors, while another user's
# login, a catalogue read and the library's health are answered.
if(NOT FOLIOARK_SYSTEM_PYTHON3)
  find_program(FOLIOARK_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
endif()
add_test(NAME e2e_open_files COMMAND ${FOLIOARK_SYSTEM_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/bounds/open_files_e2e_test.py $<TARGET_FILE:folioark>)
set_tests_properties(e2e_open_files PROPERTIES TIMEOUT 300 LABELS e2e ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
