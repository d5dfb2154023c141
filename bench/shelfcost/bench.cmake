# What each magic-shelf field and operator costs per book on the 100,000-book catalogue grown
# with SQL, in database steps and time, beside the estimate a save judges a rule by; and another
# user's costly public shelves read in a loop by two readers while a third reads its pages, on a
# running server pinned to two processors.
#   cmake -S . -B build-bench -G Ninja -DFOLIOARK_BENCH=ON -DFOLIOARK_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
#   ninja -C build-bench folioark_shelf_cost_bench && build-bench/bench/folioark_shelf_cost_bench [books]
#   ninja -C build-bench folioark_shelf_attack_bench   or: bench/shelfcost/shelf_attack_bench.py build-bench/src/bin/folioark
include(${CMAKE_SOURCE_DIR}/tests/support/large_catalogue.cmake)
add_executable(folioark_shelf_cost_bench ${CMAKE_CURRENT_LIST_DIR}/shelf_cost_bench.cpp)
# The rule table it reads is the tests' own (support/magic_shelf_rules.hpp).
target_include_directories(folioark_shelf_cost_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(folioark_shelf_cost_bench PRIVATE folioark_core folioark_large_catalogue)
find_program(FOLIOARK_BENCH_PYTHON3 python3 REQUIRED)
add_custom_target(folioark_shelf_attack_bench
  COMMAND ${FOLIOARK_BENCH_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/shelf_attack_bench.py $<TARGET_FILE:folioark> 100000 30 4
  DEPENDS folioark
  USES_TERMINAL)
