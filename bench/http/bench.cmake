# wrk against a trivial JSON route, beside a Node.js peer serving the same answer.
#   cmake -S . -B build-bench -G Ninja -DFOLIOARK_BENCH=ON -DFOLIOARK_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
#   ninja -C build-bench folioark_http_bench && build-bench/bench/folioark_http_bench [seconds] [connections]
add_executable(folioark_http_bench ${CMAKE_CURRENT_LIST_DIR}/http_bench.cpp)
target_link_libraries(folioark_http_bench PRIVATE folioark_platform)
target_compile_definitions(folioark_http_bench PRIVATE FOLIOARK_BENCH_DIR="${CMAKE_CURRENT_LIST_DIR}")

# Memory around hostile HTTP/2 clients (aborted connections, header pressure), beside Node's
# HTTP/2 server: ninja -C build-bench folioark_h2_memory_bench && build-bench/bench/folioark_h2_memory_bench
add_executable(folioark_h2_memory_bench ${CMAKE_CURRENT_LIST_DIR}/h2_memory_bench.cpp)
target_link_libraries(folioark_h2_memory_bench PRIVATE folioark_platform)
target_compile_definitions(folioark_h2_memory_bench PRIVATE FOLIOARK_BENCH_DIR="${CMAKE_CURRENT_LIST_DIR}"
                           FOLIOARK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
