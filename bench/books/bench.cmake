# The book read routes on a 100,000-book catalogue with wrk over HTTP/1.1 keep-alive: a page of
# 50 records beside calibre-server's JSON book list of 50, a batch of 50 records and one book's
# details, the server and its peer pinned to the same two CPUs.
#   cmake -S . -B build-bench -G Ninja -DFOLIOARK_BENCH=ON -DFOLIOARK_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
#   ninja -C build-bench folioark_books_bench && build-bench/bench/folioark_books_bench [seconds] [connections] [books] [peer books]
add_executable(folioark_books_bench ${CMAKE_CURRENT_LIST_DIR}/books_bench.cpp)
target_link_libraries(folioark_books_bench PRIVATE folioark_api)
target_include_directories(folioark_books_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../query)
target_compile_definitions(folioark_books_bench PRIVATE FOLIOARK_BENCH_DIR="${CMAKE_CURRENT_LIST_DIR}")
