# `folioark import` of N generated EPUBs beside calibre's `calibredb add` of the same files.
#   cmake -S . -B build-bench -G Ninja -DFOLIOARK_BENCH=ON -DFOLIOARK_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
#   ninja -C build-bench folioark_import_bench       (runs N = 2000 and 10000)
#   or: bench/ingest/import_bench.py build-bench/src/bin/folioark 2000
find_program(FOLIOARK_BENCH_PYTHON3 python3 REQUIRED)
add_custom_target(folioark_import_bench
  COMMAND ${FOLIOARK_BENCH_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/import_bench.py $<TARGET_FILE:folioark> 2000 10000
  DEPENDS folioark
  USES_TERMINAL)
