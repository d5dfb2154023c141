# The Komga-compatible API of `folioark serve` over imported comics, walked by a small client
# written from the protocol as a comic reader app walks it: account, libraries, series pages,
# a series with its thumbnail and books, a book, its pages and its file.
find_program(FOLIOARK_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT FOLIOARK_SYSTEM_PYTHON3)
  find_program(FOLIOARK_SYSTEM_PYTHON3 python3 REQUIRED)
endif()
add_test(NAME e2e_komga COMMAND ${FOLIOARK_SYSTEM_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/komga/komga_client_test.py $<TARGET_FILE:folioark>)
set_tests_properties(e2e_komga PROPERTIES TIMEOUT 600 LABELS e2e ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
