# What the readers save (a highlight, a note, a bookmark, the PDF annotation document, a
# reading session) made through the API of `folioark serve`, checked against another user,
# then the server stopped with SIGTERM and started again: all of it is still there and still
# invisible to the other user.
add_test(NAME e2e_reading_records
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/reading/reading_records_e2e.sh $<TARGET_FILE:folioark>)
set_tests_properties(e2e_reading_records PROPERTIES TIMEOUT 180 LABELS e2e)
