# The similarity pass of the book recommendations: the indexed pass against the plain pairwise
# loop and the previous dense blocked pass on the same synthetic catalogue (the top lists must
# be equal), and the indexed one alone on 100,000 books.
#   cmake -S . -B build-bench -G Ninja -DFOLIOARK_BENCH=ON -DFOLIOARK_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
#   ninja -C build-bench folioark_recommendations_bench && build-bench/bench/folioark_recommendations_bench [books] [compared]
add_executable(folioark_recommendations_bench ${CMAKE_CURRENT_LIST_DIR}/recommendations_bench.cpp)
target_link_libraries(folioark_recommendations_bench PRIVATE folioark_service)
