# What a start of `folioark serve` finishes for an earlier process: part files of writes killed
# mid-way, metadata write-backs an edit marked and nobody ran, and the WebP companions of books
# an import beside the running server brought in.
find_program(FOLIOARK_WRITEBACK_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT FOLIOARK_WRITEBACK_PYTHON3)
  find_program(FOLIOARK_WRITEBACK_PYTHON3 python3 REQUIRED)
endif()
add_test(NAME e2e_writeback_restart
         COMMAND ${FOLIOARK_WRITEBACK_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/writeback/restart_repair_test.py $<TARGET_FILE:folioark>)
set_tests_properties(e2e_writeback_restart PROPERTIES TIMEOUT 300 LABELS e2e ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
# An edit whose write-back meets an unreachable store reaches the file once the store is back
# (by the retries, and at the next start), and a deletion of books with the store unreachable
# asks it once.
add_test(NAME e2e_writeback_store_outage
         COMMAND ${FOLIOARK_WRITEBACK_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/writeback/store_outage_e2e.py $<TARGET_FILE:folioark>)
set_tests_properties(e2e_writeback_store_outage PROPERTIES TIMEOUT 600 LABELS e2e ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
# One editor's loop of edits and drawn covers, with a backup part way, keeps a bounded number of
# versions of the book's file and pictures, on the local store and on s3rver.
add_test(NAME e2e_writeback_editor_loop
         COMMAND ${FOLIOARK_WRITEBACK_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/writeback/editor_loop_e2e.py $<TARGET_FILE:folioark>)
set_tests_properties(e2e_writeback_editor_loop PROPERTIES TIMEOUT 600 LABELS e2e ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
