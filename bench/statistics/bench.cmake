# The statistics routes' queries over the 100,000-book catalogue of the query benchmark with
# 1,000,000 reading sessions: p50 and p99 per statistic, and the slowest three.
#   cmake -S . -B build-bench -G Ninja -DFOLIOARK_BENCH=ON -DFOLIOARK_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
#   ninja -C build-bench folioark_stats_bench && build-bench/bench/folioark_stats_bench [books] [sessions] [runs]
add_executable(folioark_stats_bench ${CMAKE_CURRENT_LIST_DIR}/stats_bench.cpp)
target_link_libraries(folioark_stats_bench PRIVATE folioark_core)
target_include_directories(folioark_stats_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../query)
