# The catalogue-wide reads on the 100,000-book catalogue grown with SQL: the magic-shelf series
# rules, the series list, the authors by last read time and a page of books by last read time,
# each beside its peer (the per-book statements they replaced, or the cheapest order), with the
# ratio.
#   cmake -S . -B build-bench -G Ninja -DFOLIOARK_BENCH=ON -DFOLIOARK_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
#   ninja -C build-bench folioark_reads_bench && build-bench/bench/folioark_reads_bench [books] [runs] [peer limit s]
include(${CMAKE_SOURCE_DIR}/tests/support/large_catalogue.cmake)
add_executable(folioark_reads_bench ${CMAKE_CURRENT_LIST_DIR}/reads_bench.cpp)
# The per-book series rules, kept with the tests as their reference, are the magic-shelf peer.
target_include_directories(folioark_reads_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(folioark_reads_bench PRIVATE folioark_core folioark_large_catalogue)
