# Provider overhead: every answer's parse and mapping into candidates, measured as the time of
# a provider search through the registry beside a bare GET of the same answer from the same
# loopback stand-in (tests/metadata/support/fixture_server.py), answering at once; and the
# first event of the candidate stream.
#   cmake -S . -B build-bench -G Ninja -DFOLIOARK_BENCH=ON -DFOLIOARK_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
#   ninja -C build-bench folioark_provider_bench && taskset -c 0 build-bench/bench/folioark_provider_bench [requests]
add_executable(folioark_provider_bench ${CMAKE_CURRENT_LIST_DIR}/provider_bench.cpp)
target_link_libraries(folioark_provider_bench PRIVATE folioark_service)
target_compile_definitions(folioark_provider_bench PRIVATE FOLIOARK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
