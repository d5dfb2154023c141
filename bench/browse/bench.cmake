# The browse routes over HTTP on the 100,000-book catalogue of the query benchmark: a page of
# 50 in the default order, the facets answer and the search box, with wrk over HTTP/1.1
# keep-alive, each against its absolute target.
#   cmake -S . -B build-bench -G Ninja -DFOLIOARK_BENCH=ON -DFOLIOARK_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
#   ninja -C build-bench folioark_browse_bench && build-bench/bench/folioark_browse_bench [seconds] [connections] [books]
add_executable(folioark_browse_bench ${CMAKE_CURRENT_LIST_DIR}/browse_bench.cpp)
target_link_libraries(folioark_browse_bench PRIVATE folioark_api)
target_include_directories(folioark_browse_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../query)
