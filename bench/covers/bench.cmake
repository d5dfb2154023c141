# Thumbnail generation for large JPEG covers against ImageMagick's `convert -thumbnail` on the
# same files in the same run.
#   cmake -S . -B build-bench -G Ninja -DFOLIOARK_BENCH=ON -DFOLIOARK_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
#   ninja -C build-bench folioark_thumbnail_bench && build-bench/bench/folioark_thumbnail_bench [files] [workers]
add_executable(folioark_thumbnail_bench ${CMAKE_CURRENT_LIST_DIR}/thumbnail_bench.cpp)
target_link_libraries(folioark_thumbnail_bench PRIVATE folioark_media)
