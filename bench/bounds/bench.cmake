# `folioark serve` given hostile comics and bursts of cover work: peak memory of a Kobo comic
# conversion, children of twenty cover regenerations at once, CPU of solid CB7 page reads and
# another user's latency meanwhile against the idle server.
#   ninja -C build-bench folioark_bounds_bench   or: bench/bounds/bounds_bench.py build-bench/src/bin/folioark
find_program(FOLIOARK_BENCH_PYTHON3 python3 REQUIRED)
add_custom_target(folioark_bounds_bench
  COMMAND ${FOLIOARK_BENCH_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/bounds_bench.py $<TARGET_FILE:folioark> 20 16
  DEPENDS folioark
  USES_TERMINAL)
