# A browsing user's mix of authenticated reads (covers, pages, details, search, facets, OPDS) over
# 500 keep-alive connections on 10,000 generated books with covers, driven by wrk and a Lua script.
#   ninja -C build-bench folioark_mix_bench     or: bench/mix/mix_bench.py build-bench/src/bin/folioark 10000 30 500
find_program(FOLIOARK_BENCH_PYTHON3 python3 REQUIRED)
add_custom_target(folioark_mix_bench
  COMMAND ${FOLIOARK_BENCH_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/mix_bench.py $<TARGET_FILE:folioark> 10000 30 500
  DEPENDS folioark
  USES_TERMINAL)
