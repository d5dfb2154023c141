# `folioark serve` against hostile HTTP/2 clients: thousands of connections that ask for an
# answer and leave without reading it; the server must still answer afterwards.
add_test(NAME e2e_http_hostile COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/http/hostile_e2e.sh $<TARGET_FILE:folioark>
         ${PROJECT_SOURCE_DIR}/tests/platform/http/h2_abort.py)
set_tests_properties(e2e_http_hostile PROPERTIES TIMEOUT 400 LABELS e2e)
