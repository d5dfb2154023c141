# Audio tags are read frame by frame with TagLib; its headers stay in tagged_file.cpp.
find_package(PkgConfig REQUIRED)
pkg_check_modules(FOLIOARK_TAGLIB REQUIRED IMPORTED_TARGET taglib)
target_link_libraries(${FOLIOARK_TARGET} PRIVATE PkgConfig::FOLIOARK_TAGLIB)

# libFuzzer harnesses of the container readers (MP4 chapters, comic archives, PDF), opt-in
# and in their own build directory. Each target compiles only the reader's own sources with
# the fuzzer's instrumentation (the asynchronous layers are not needed, and clang 14 cannot
# emit debug information for some of their coroutines):
#   cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
#         -DFOLIOARK_FUZZ=ON -DFOLIOARK_TESTS=OFF
#   cmake --build build-fuzz --target folioark_mp4_fuzz folioark_comic_fuzz folioark_pdf_fuzz
#   build-fuzz/src/media/folioark_mp4_fuzz -max_total_time=300 tests/fuzz/corpus/mp4
# (comic and pdf likewise with tests/fuzz/corpus/comic and tests/fuzz/corpus/pdf).
option(FOLIOARK_FUZZ "Build the libFuzzer harnesses (clang only)" OFF)
if(FOLIOARK_FUZZ AND NOT TARGET folioark_mp4_fuzz)
  set(src ${PROJECT_SOURCE_DIR}/src)
  set(fuzz_text ${src}/platform/json/text_util.cpp ${src}/platform/json/writer.cpp ${src}/platform/text/utf8.cpp
      ${src}/platform/text/unicode.cpp)
  # Every read runs within its file's work budget.
  set(fuzz_text ${fuzz_text} ${src}/core/budget/work_budget.cpp)
  set(fuzz_xml ${src}/media/xml/xml_document.cpp ${src}/media/xmp/list_split.cpp)
  set(fuzz_mp4_sources ${src}/media/audio/mp4_chapters.cpp ${src}/media/audio/chapter_info.cpp ${fuzz_text})
  set(fuzz_comic_sources ${src}/media/cbx/cbx_archive.cpp ${src}/media/cbx/comic_book.cpp
      ${src}/media/cbx/comic_reader.cpp ${fuzz_xml} ${fuzz_text})
  set(fuzz_pdf_sources ${src}/media/pdf/pdf_reader.cpp ${src}/media/pdf/pdf_info.cpp ${src}/media/pdf/stream_decode.cpp
      ${src}/media/pdf/library_budget.cpp ${src}/media/pdf/page_tree.cpp
      ${src}/media/xmp/xmp.cpp ${fuzz_xml} ${fuzz_text})
  find_package(ICU REQUIRED COMPONENTS uc)
  find_package(pugixml REQUIRED)
  find_package(fmt REQUIRED)
  set(number 0)
  foreach(reader mp4 comic pdf)
    math(EXPR number "${number} + 1")
    add_executable(folioark_${reader}_fuzz ${PROJECT_SOURCE_DIR}/tests/fuzz/media_readers_fuzz.cpp ${fuzz_${reader}_sources})
    # The tests' headers give the harness the budget of one read (media/test_budget.hpp).
    target_include_directories(folioark_${reader}_fuzz PRIVATE ${src} ${PROJECT_SOURCE_DIR}/tests)
    target_compile_definitions(folioark_${reader}_fuzz PRIVATE FOLIOARK_FUZZ_READER=${number})
    target_compile_options(folioark_${reader}_fuzz PRIVATE -g -O1 -fsanitize=fuzzer,address,undefined
                           -fno-sanitize-recover=undefined)
    target_link_options(folioark_${reader}_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(folioark_${reader}_fuzz PRIVATE ICU::uc)
  endforeach()
  target_link_libraries(folioark_comic_fuzz PRIVATE PkgConfig::FOLIOARK_LIBARCHIVE ICU::uc pugixml::pugixml)
  find_package(ZLIB REQUIRED)
  target_link_libraries(folioark_pdf_fuzz PRIVATE PkgConfig::FOLIOARK_QPDF pugixml::pugixml fmt::fmt ZLIB::ZLIB)
endif()
