# Audio tags are read frame by frame with TagLib; its headers stay in tagged_file.cpp.
find_package(PkgConfig REQUIRED)
pkg_check_modules(FOLIOARK_TAGLIB REQUIRED IMPORTED_TARGET taglib)
target_link_libraries(${FOLIOARK_TARGET} PRIVATE PkgConfig::FOLIOARK_TAGLIB)

# libFuzzer harnesses of the container readers (MP4 chapters, comic archives, PDF), opt-in
# and in their own build directory, the whole media library instrumented:
#   cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
#         -DFOLIOARK_FUZZ=ON -DFOLIOARK_TESTS=OFF -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined
#   cmake --build build-fuzz --target folioark_mp4_fuzz folioark_comic_fuzz folioark_pdf_fuzz
#   build-fuzz/src/media/folioark_mp4_fuzz -max_total_time=300 tests/fuzz/corpus/mp4
option(FOLIOARK_FUZZ "Build the libFuzzer harnesses (clang only)" OFF)
if(FOLIOARK_FUZZ AND NOT TARGET folioark_mp4_fuzz)
  set(number 0)
  foreach(reader mp4 comic pdf)
    math(EXPR number "${number} + 1")
    add_executable(folioark_${reader}_fuzz ${PROJECT_SOURCE_DIR}/tests/fuzz/media_readers_fuzz.cpp)
    target_compile_definitions(folioark_${reader}_fuzz PRIVATE FOLIOARK_FUZZ_READER=${number})
    target_compile_options(folioark_${reader}_fuzz PRIVATE -g -O1 -fsanitize=fuzzer,address,undefined)
    target_link_options(folioark_${reader}_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(folioark_${reader}_fuzz PRIVATE folioark_media)
  endforeach()
endif()
