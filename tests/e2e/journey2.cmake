# A reader's second hour with `folioark serve`, on the local store and on s3rver: a household of
# an administrator, an adult and a restricted child; a mixed folder imported, metadata fixed and
# fetched from a loopback catalogue, the child's view through Komga, OPDS and Kobo clients, a book
# sent by e-mail, live events over STOMP, the devices' steps, SIGTERM and a restart.
find_program(FOLIOARK_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT FOLIOARK_SYSTEM_PYTHON3)
  find_program(FOLIOARK_SYSTEM_PYTHON3 python3 REQUIRED)
endif()
foreach(backend local s3)
  add_test(NAME e2e_journey2_${backend}
           COMMAND ${FOLIOARK_SYSTEM_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/journey2/journey2_e2e.py $<TARGET_FILE:folioark> ${backend})
  set_tests_properties(e2e_journey2_${backend} PROPERTIES TIMEOUT 900 LABELS e2e ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
endforeach()
