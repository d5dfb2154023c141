# Browse and search queries over a generated catalogue of 100,000 books, with and without the
# indexes of the query migration.
#   cmake -S . -B build-bench -G Ninja -DFOLIOARK_BENCH=ON -DFOLIOARK_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
#   ninja -C build-bench folioark_query_bench && build-bench/bench/folioark_query_bench [books] [runs]
add_executable(folioark_query_bench ${CMAKE_CURRENT_LIST_DIR}/query_bench.cpp)
target_link_libraries(folioark_query_bench PRIVATE folioark_core)
