# A new user's first hour with `folioark serve`, on the local store and on s3rver: setup, login,
# a library, uploads with curl -F, `folioark import`, the book-add and task-progress events over
# STOMP, downloads, ffprobe on the audiobook, pdf.js in headless Chromium, shelves, a library
# refresh, the hostile table (catalogue and store unchanged), SIGTERM and a restart.
foreach(backend local s3)
  add_test(NAME e2e_journey_${backend}
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/journey/journey_e2e.sh $<TARGET_FILE:folioark> ${backend})
  set_tests_properties(e2e_journey_${backend} PROPERTIES TIMEOUT 900 LABELS e2e)
endforeach()
