# `folioark serve` given hostile comics, a hostile corpus of every format through every road that
# reads a file, and bursts of cover work: what one request starts stays
# bounded in memory, children and bytes inflated, and other users are answered meanwhile.
find_program(FOLIOARK_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT FOLIOARK_SYSTEM_PYTHON3)
  find_program(FOLIOARK_SYSTEM_PYTHON3 python3 REQUIRED)
endif()
add_test(NAME e2e_bounded_work COMMAND ${FOLIOARK_SYSTEM_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/bounds/bounded_work_e2e_test.py $<TARGET_FILE:folioark>)
set_tests_properties(e2e_bounded_work PROPERTIES TIMEOUT 1200 LABELS e2e ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
# The file-work pool: the catalogue answered while it is full, abandoned reads leave nothing
# running, decoded pictures bounded by the image gate, one user's loops over a comic refused as
# too large answered from the kept refusal, SIGTERM with file work queued.
add_test(NAME e2e_file_work COMMAND ${FOLIOARK_SYSTEM_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/bounds/file_work_e2e_test.py $<TARGET_FILE:folioark>)
set_tests_properties(e2e_file_work PROPERTIES TIMEOUT 900 LABELS e2e ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
