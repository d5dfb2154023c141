# The login routes of `folioark serve` spoken to with curl: password login, refresh rotation,
# logout, registration, the JSON error texts of bad login bodies, the limiter with and
# without a trusted proxy, and the remote-header login.
add_test(NAME e2e_login COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/login/login_e2e.sh $<TARGET_FILE:folioark>)
set_tests_properties(e2e_login PROPERTIES TIMEOUT 300 LABELS e2e)
add_test(NAME e2e_oidc_login COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/login/oidc_e2e.sh $<TARGET_FILE:folioark>)
set_tests_properties(e2e_oidc_login PROPERTIES TIMEOUT 300 LABELS e2e)
# The remote-header login behind nginx on loopback, and the start refused without a trusted proxy.
add_test(NAME e2e_remote_proxy_login COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/login/remote_proxy_e2e.sh $<TARGET_FILE:folioark>)
set_tests_properties(e2e_remote_proxy_login PROPERTIES TIMEOUT 300 LABELS e2e)
# Large login bodies sent slowly by anonymous clients over HTTP/1.1 and HTTP/2: each caller's
# bodies held within its share, another client's login answered meanwhile.
add_test(NAME e2e_large_login_bodies COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/login/large_bodies_e2e.sh $<TARGET_FILE:folioark>)
set_tests_properties(e2e_large_login_bodies PROPERTIES TIMEOUT 120 LABELS e2e)
