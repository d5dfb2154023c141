# The embedded web client in a real browser: `folioark serve` started on loopback, its root,
# a deep link and the API page opened in headless Chromium through puppeteer-core.
add_test(NAME e2e_web_client COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/web/web_e2e.sh $<TARGET_FILE:folioark>)
set_tests_properties(e2e_web_client PROPERTIES TIMEOUT 180 LABELS e2e)
