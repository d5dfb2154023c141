# `folioark serve` as a process: started against a temporary data directory, probed with curl
# until it listens, asked through its router, stopped with SIGTERM (status 0, database intact),
# then the start-up failures with their statuses; an S3-compatible store through s3rver.
#
# The executable reaches the serve start-up only once main dispatches `serve` to
# commands::serve::run; until then the test is not registered (a note says so at configure).
file(READ ${PROJECT_SOURCE_DIR}/src/bin/main.cpp folioark_main_text)
string(FIND "${folioark_main_text}" "serve::run" folioark_serve_wired)
if(folioark_serve_wired EQUAL -1)
  message(STATUS "e2e_serve not registered: src/bin/main.cpp does not dispatch serve to commands::serve::run yet")
else()
  add_test(NAME e2e_serve COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/serve/serve_e2e.sh $<TARGET_FILE:folioark>)
  set_tests_properties(e2e_serve PROPERTIES TIMEOUT 240 LABELS e2e)
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/bin/main.cpp)
