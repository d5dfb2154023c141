# The tutorial and every how-to followed command by command, as written, against `folioark
# serve` on a fresh data directory, with loopback stand-ins for the devices, the vendor's Kobo
# store and the mail server.
find_program(FOLIOARK_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT FOLIOARK_SYSTEM_PYTHON3)
  find_program(FOLIOARK_SYSTEM_PYTHON3 python3 REQUIRED)
endif()
add_test(NAME e2e_docs_tutorial
         COMMAND ${FOLIOARK_SYSTEM_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/docs/tutorial_e2e_test.py $<TARGET_FILE:folioark>)
set_tests_properties(e2e_docs_tutorial PROPERTIES TIMEOUT 300 LABELS e2e)
# The served pages' links followed on a running server, and every route of the reference called
# as users without the access it declares.
add_test(NAME e2e_docs_served
         COMMAND ${FOLIOARK_SYSTEM_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/docs/served_docs_e2e_test.py $<TARGET_FILE:folioark>)
set_tests_properties(e2e_docs_served PROPERTIES TIMEOUT 300 LABELS e2e)
# The backup and restore how-to as written, on a running server with a Kobo client,
# on the local store and on s3rver; and two catalogues on one bucket.
add_test(NAME e2e_docs_restore
         COMMAND ${FOLIOARK_SYSTEM_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/docs/restore_e2e_test.py $<TARGET_FILE:folioark>)
set_tests_properties(e2e_docs_restore PROPERTIES TIMEOUT 300 LABELS e2e ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
# The upgrade and rollback how-to as written, from a catalogue of the schema an older build
# wrote: the upgrade, the rollback and the second upgrade, and another catalogue still refused.
add_test(NAME e2e_docs_upgrade
         COMMAND ${FOLIOARK_SYSTEM_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/docs/upgrade_e2e_test.py $<TARGET_FILE:folioark>)
set_tests_properties(e2e_docs_upgrade PROPERTIES TIMEOUT 300 LABELS e2e ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
# Every relative link and anchor of README.md and of the pages under docs/ names a file of the
# checkout and a heading of its page.
add_test(NAME docs_links
         COMMAND ${FOLIOARK_SYSTEM_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/docs/links_test.py)
set_tests_properties(docs_links PROPERTIES TIMEOUT 60 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
