# Bulk shelf assignments of 50,000 book and shelf pairs on a catalogue of 100,000 books, alone
# and two users' at once, while a third user signs in over and over: how long each assignment
# takes and how long the sign-ins beside them wait.
#   cmake -S . -B build-bench -G Ninja -DFOLIOARK_BENCH=ON -DFOLIOARK_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
#   ninja -C build-bench folioark_shelf_bulk_bench   or: bench/shelfbulk/shelf_bulk_bench.py build-bench/src/bin/folioark
find_program(FOLIOARK_BENCH_PYTHON3 python3 REQUIRED)
add_custom_target(folioark_shelf_bulk_bench
  COMMAND ${FOLIOARK_BENCH_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/shelf_bulk_bench.py $<TARGET_FILE:folioark> 100000 3
  DEPENDS folioark
  USES_TERMINAL)
