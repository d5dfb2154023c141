# `folioark serve` answering wrong device credentials, each under a name (or Kobo token) made up
# for that request: resident memory per made-up name, for each kind of credential.
#   cmake -S . -B build-bench -G Ninja -DFOLIOARK_BENCH=ON -DFOLIOARK_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
#   ninja -C build-bench folioark_login_names_bench
#   or: bench/login/login_names_bench.py build-bench/src/bin/folioark [names per kind] [threads]
find_program(FOLIOARK_BENCH_PYTHON3 python3 REQUIRED)
add_custom_target(folioark_login_names_bench
  COMMAND ${FOLIOARK_BENCH_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/login_names_bench.py $<TARGET_FILE:folioark> 50000 8
  DEPENDS folioark
  USES_TERMINAL)
