# `folioark serve` reading large EPUB chapters in concurrent rounds: resident memory after the
# first and the last round, and its peak.
#   cmake -S . -B build-bench -G Ninja -DFOLIOARK_BENCH=ON -DFOLIOARK_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
#   ninja -C build-bench folioark_memory_bench
#   or: bench/memory/memory_bench.py build-bench/src/bin/folioark [rounds] [concurrency]
find_program(FOLIOARK_BENCH_PYTHON3 python3 REQUIRED)
add_custom_target(folioark_memory_bench
  COMMAND ${FOLIOARK_BENCH_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/memory_bench.py $<TARGET_FILE:folioark> 50 60
  DEPENDS folioark
  USES_TERMINAL)
