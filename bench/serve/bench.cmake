# `folioark serve` over a 100,000-book catalogue: the time from start to the first answered request
# and the resident memory when idle, beside Python's http.server holding the same SQLite file.
#   cmake -S . -B build-bench -G Ninja -DFOLIOARK_BENCH=ON -DFOLIOARK_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
#   ninja -C build-bench folioark_serve_bench
#   or: bench/serve/serve_bench.py build-bench/src/bin/folioark [books] [starts] [idle seconds]
find_program(FOLIOARK_BENCH_PYTHON3 python3 REQUIRED)
add_custom_target(folioark_serve_bench
  COMMAND ${FOLIOARK_BENCH_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/serve_bench.py $<TARGET_FILE:folioark> 100000 5 5
  DEPENDS folioark
  USES_TERMINAL)
