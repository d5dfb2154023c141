# The Kobo library sync over a 10,000-book Kobo shelf: a full sync page by page (100 books a
# page), then an incremental sync after 100 metadata changes; time per page, for the whole sync,
# and the resident memory after each page.
#   cmake -S . -B build-bench -G Ninja -DFOLIOARK_BENCH=ON -DFOLIOARK_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
#   ninja -C build-bench folioark_kobo_sync_bench && build-bench/bench/folioark_kobo_sync_bench [books] [page size] [changes]
add_executable(folioark_kobo_sync_bench ${CMAKE_CURRENT_LIST_DIR}/kobo_sync_bench.cpp)
target_link_libraries(folioark_kobo_sync_bench PRIVATE folioark_api)

# Comic archive to EPUB conversion of a generated 100-page CBZ: time and peak resident set.
#   ninja -C build-bench folioark_cbz_conversion_bench && build-bench/bench/folioark_cbz_conversion_bench [pages] [width] [height]
add_executable(folioark_cbz_conversion_bench ${CMAKE_CURRENT_LIST_DIR}/cbz_conversion_bench.cpp)
target_link_libraries(folioark_cbz_conversion_bench PRIVATE folioark_service)
