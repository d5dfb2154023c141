# A 1 GiB book file streamed from the local store through GET /api/v1/books/{id}/content with
# curl, beside Python's http.server sending the same file and `cat` to /dev/null, with the
# server's resident memory sampled during the download.
#   cmake -S . -B build-bench -G Ninja -DFOLIOARK_BENCH=ON -DFOLIOARK_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
#   ninja -C build-bench folioark_content_stream_bench && build-bench/bench/folioark_content_stream_bench [MiB]
add_executable(folioark_content_stream_bench ${CMAKE_CURRENT_LIST_DIR}/content_stream_bench.cpp)
target_link_libraries(folioark_content_stream_bench PRIVATE folioark_api)
