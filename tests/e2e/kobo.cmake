# Kobo library sync of `folioark serve`, spoken by a Python client written from the device
# protocol: settings, paged sync with its tokens, changes, removals, tags, reading states,
# refusals, content restrictions and the store forwarding against a loopback stub store.
find_program(FOLIOARK_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT FOLIOARK_SYSTEM_PYTHON3)
  find_program(FOLIOARK_SYSTEM_PYTHON3 python3 REQUIRED)
endif()
add_test(NAME e2e_kobo_sync COMMAND ${FOLIOARK_SYSTEM_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/kobo/kobo_sync_e2e_test.py $<TARGET_FILE:folioark>)
set_tests_properties(e2e_kobo_sync PROPERTIES TIMEOUT 300 LABELS e2e ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
# A household's Kobos on one account: a dozen first syncs paged at once, an unchanged shelf
# synced again from fourteen devices, and a 21st device taking the place of the oldest.
add_test(NAME e2e_kobo_devices COMMAND ${FOLIOARK_SYSTEM_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/kobo/kobo_devices_e2e_test.py $<TARGET_FILE:folioark>)
set_tests_properties(e2e_kobo_devices PROPERTIES TIMEOUT 300 LABELS e2e ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
