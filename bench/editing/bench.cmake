# Metadata editing on a 2,000-book catalogue: the bulk edit of 1,000 books' series name over
# HTTP, one edit whose follow-up writes a 5 MB EPUB back, and the p99 of GET /api/v1/books/page
# under wrk while write-backs run, beside its idle value.
#   cmake -S . -B build-bench -G Ninja -DFOLIOARK_BENCH=ON -DFOLIOARK_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
#   ninja -C build-bench folioark_editing_bench && build-bench/bench/folioark_editing_bench [seconds]
add_executable(folioark_editing_bench ${CMAKE_CURRENT_LIST_DIR}/editing_bench.cpp)
target_link_libraries(folioark_editing_bench PRIVATE folioark_api)
