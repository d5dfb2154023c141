# `folioark serve` held by clients that do not read: idle keep-alive connections, stalled
# HTTP/1.1 downloads and HTTP/2 streams with a shut window from eight loopback addresses fill
# every place; a new client is answered meanwhile, the resident set stays within the declared
# answer bytes, and the shut streams are ended.
if(NOT FOLIOARK_SYSTEM_PYTHON3)
  find_program(FOLIOARK_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
endif()
add_test(NAME e2e_slow_readers COMMAND ${FOLIOARK_SYSTEM_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/bounds/slow_readers_e2e_test.py $<TARGET_FILE:folioark>)
set_tests_properties(e2e_slow_readers PROPERTIES TIMEOUT 600 LABELS e2e ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
