# E-mail sends of `folioark serve` as a process, at SMTP relays that never finish: SIGTERM ends the
# sends under way and the waiting ones, each recorded, long before the relays would let go; a
# send a SIGKILL cut is recorded as failed at the next start.
find_program(FOLIOARK_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT FOLIOARK_SYSTEM_PYTHON3)
  find_program(FOLIOARK_SYSTEM_PYTHON3 python3 REQUIRED)
endif()
add_test(NAME e2e_mail_stop COMMAND ${FOLIOARK_SYSTEM_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/mail/mail_stop_e2e.py $<TARGET_FILE:folioark>)
set_tests_properties(e2e_mail_stop PROPERTIES TIMEOUT 300 LABELS e2e ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
