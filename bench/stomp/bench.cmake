# Fan-out of STOMP MESSAGE frames to many idle WebSocket sessions, beside a Node.js `ws` peer
# doing the same broadcast.
#   cmake -S . -B build-bench -G Ninja -DFOLIOARK_BENCH=ON -DFOLIOARK_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
#   ninja -C build-bench folioark_stomp_bench && build-bench/bench/folioark_stomp_bench [messages] [sessions] [client processes]
add_executable(folioark_stomp_bench ${CMAKE_CURRENT_LIST_DIR}/stomp_bench.cpp)
target_link_libraries(folioark_stomp_bench PRIVATE folioark_stomp)
target_compile_definitions(folioark_stomp_bench PRIVATE FOLIOARK_BENCH_DIR="${CMAKE_CURRENT_LIST_DIR}"
                                                        FOLIOARK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
