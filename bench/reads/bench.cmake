# The catalogue-wide reads on the generated 100,000-book catalogue of the query benchmark: the
# magic-shelf series rules, the series list, the authors by last read time and a page of books
# by last read time, each beside its peer (the per-book statements they replaced, or the plain
# page), with the ratio.
#   cmake -S . -B build-bench -G Ninja -DFOLIOARK_BENCH=ON -DFOLIOARK_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
#   ninja -C build-bench folioark_reads_bench && build-bench/bench/folioark_reads_bench [books] [runs]
add_executable(folioark_reads_bench ${CMAKE_CURRENT_LIST_DIR}/reads_bench.cpp)
target_link_libraries(folioark_reads_bench PRIVATE folioark_core)
# The per-book series rules, kept with the tests as their reference, are the magic-shelf peer.
target_include_directories(folioark_reads_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../query ${CMAKE_SOURCE_DIR}/tests)
