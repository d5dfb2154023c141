# libFuzzer harnesses of the EPUB, FB2 and MOBI readers, opt-in and in their own build directory:
#   cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
#         -DFOLIOARK_FUZZ=ON -DFOLIOARK_TESTS=OFF
#   ninja -C build-fuzz folioark_media_epub_fuzz folioark_media_fb2_fuzz folioark_media_mobi_fuzz
#   build-fuzz/src/media/folioark_media_epub_fuzz -max_total_time=300 -malloc_limit_mb=512 \
#         /tmp/epub-corpus tests/fuzz/corpus/epub
# (scripts/fuzz NAME SECONDS does both steps.)
# Inputs that break a reader go to tests/media/fuzz_regressions/<format>/, which the tests replay.
option(FOLIOARK_FUZZ "Build the libFuzzer harnesses (clang only)" OFF)
if(FOLIOARK_FUZZ AND NOT TARGET folioark_media_epub_fuzz)
  # The readers themselves carry the coverage instrumentation the fuzzer steers by. clang 14
  # cannot emit coverage and UBSan together for coroutines ("Cannot represent a difference
  # across sections"): the files with coroutines do without UBSan. They are found by their
  # contents, so a new one cannot break the fuzz build again.
  file(GLOB_RECURSE media_sources ${PROJECT_SOURCE_DIR}/src/media/*.cpp)
  set(coroutine_sources)
  foreach(source ${media_sources})
    file(STRINGS ${source} coroutine_lines REGEX "co_await|co_return|co_yield")
    if(coroutine_lines)
      list(APPEND coroutine_sources ${source})
    endif()
  endforeach()
  list(REMOVE_ITEM media_sources ${coroutine_sources})
  set_source_files_properties(${media_sources} TARGET_DIRECTORY ${FOLIOARK_TARGET}
                              PROPERTIES COMPILE_OPTIONS "-fsanitize=fuzzer-no-link,address,undefined")
  set_source_files_properties(${coroutine_sources} TARGET_DIRECTORY ${FOLIOARK_TARGET}
                              PROPERTIES COMPILE_OPTIONS "-fsanitize=fuzzer-no-link,address")
  foreach(format epub fb2 mobi)
    add_executable(folioark_media_${format}_fuzz ${PROJECT_SOURCE_DIR}/tests/fuzz/media_${format}_fuzz.cpp)
    target_include_directories(folioark_media_${format}_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_compile_options(folioark_media_${format}_fuzz PRIVATE -g -O1 -fsanitize=fuzzer,address,undefined
                           -fno-sanitize-recover=undefined)
    target_link_options(folioark_media_${format}_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(folioark_media_${format}_fuzz PRIVATE ${FOLIOARK_TARGET})
  endforeach()
endif()
