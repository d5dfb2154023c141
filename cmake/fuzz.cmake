# The libFuzzer harnesses, opt-in and in their own build directory (clang only):
#   cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
#         -DFOLIOARK_FUZZ=ON -DFOLIOARK_TESTS=OFF
#   cmake --build build-fuzz --target folioark_media_epub_fuzz
#   build-fuzz/folioark_media_epub_fuzz -max_total_time=300 -malloc_limit_mb=512 /tmp/epub-corpus tests/fuzz/corpus/epub
# (scripts/fuzz NAME SECONDS does both steps.) Inputs that break a reader go to the regression
# inputs the tests replay (tests/media/fuzz_regressions/<format>/, tests/platform/json/fuzz_regressions/).
#
# Every harness links one library of the readers' own sources, each compiled once with the
# fuzzer's instrumentation; the rest of the server (catalogue, store, HTTP) is never built here,
# since no reader calls it. A harness whose reader starts to call into it fails to link, and the
# source it needs joins the list below.
set(src ${PROJECT_SOURCE_DIR}/src)
set(fuzz_sources
  # What every reader leans on: its work budget, texts, JSON numbers, the log, and the gates and
  # pool that file work takes its places from.
  ${src}/core/budget/work_budget.cpp
  ${src}/platform/log/log.cpp
  ${src}/platform/runtime/body_memory.cpp
  ${src}/platform/runtime/caller.cpp
  ${src}/platform/runtime/cancellation.cpp
  ${src}/platform/runtime/file_work.cpp
  ${src}/platform/runtime/open_files.cpp
  ${src}/platform/runtime/places.cpp
  ${src}/platform/runtime/runtime.cpp
  ${src}/platform/runtime/shared_places.cpp
  ${src}/platform/runtime/shares.cpp
  ${src}/platform/runtime/wait_queue.cpp
  ${src}/platform/runtime/work_gate.cpp
  ${src}/platform/text/decimal.cpp
  ${src}/platform/text/truncate.cpp
  ${src}/platform/text/unicode.cpp
  ${src}/platform/text/utf8.cpp
  # The JSON reader and writer (the json harness reads them all).
  ${src}/platform/json/any_value.cpp
  ${src}/platform/json/body.cpp
  ${src}/platform/json/bounded_parse.cpp
  ${src}/platform/json/codecs.cpp
  ${src}/platform/json/error.cpp
  ${src}/platform/json/lenient.cpp
  ${src}/platform/json/query.cpp
  ${src}/platform/json/shape.cpp
  ${src}/platform/json/text_reader.cpp
  ${src}/platform/json/text_util.cpp
  ${src}/platform/json/value_read.cpp
  ${src}/platform/json/writer.cpp
  # The readers.
  ${src}/media/audio/audiobook.cpp
  ${src}/media/audio/audiobook_processor.cpp
  ${src}/media/audio/chapter_info.cpp
  ${src}/media/audio/mp4_audio_config.cpp
  ${src}/media/audio/mp4_chapters.cpp
  ${src}/media/audio/tag_bounds.cpp
  ${src}/media/audio/tagged_file.cpp
  ${src}/media/cbx/cbx_archive.cpp
  ${src}/media/cbx/cbx_processor.cpp
  ${src}/media/cbx/comic_book.cpp
  ${src}/media/cbx/comic_reader.cpp
  ${src}/media/cover/resample.cpp
  ${src}/media/image/bmp_codec.cpp
  ${src}/media/image/heif_codec.cpp
  ${src}/media/image/heif_structure.cpp
  ${src}/media/image/image_decoder.cpp
  ${src}/media/image/jpeg_codec.cpp
  ${src}/media/image/vips_library.cpp
  ${src}/media/opf/opf.cpp
  ${src}/media/pdf/library_budget.cpp
  ${src}/media/pdf/page_tree.cpp
  ${src}/media/pdf/pdf_info.cpp
  ${src}/media/pdf/pdf_processor.cpp
  ${src}/media/pdf/pdf_reader.cpp
  ${src}/media/pdf/stream_decode.cpp
  ${src}/media/processor/epub_metadata.cpp
  ${src}/media/processor/epub_processor.cpp
  ${src}/media/processor/fb2_processor.cpp
  ${src}/media/processor/file_check.cpp
  ${src}/media/processor/media_processor.cpp
  ${src}/media/processor/mobi_processor.cpp
  ${src}/media/processor/name_list.cpp
  ${src}/media/processor/shown_path.cpp
  ${src}/media/processor/text_numbers.cpp
  ${src}/media/xml/xml_document.cpp
  ${src}/media/xmp/list_split.cpp
  ${src}/media/xmp/xmp.cpp
  ${src}/media/zip/zip_archive.cpp)

# clang 14 cannot emit coverage and UBSan together for coroutines ("Cannot represent a
# difference across sections"): the files with coroutines, and the runtime's own, whose
# headers' coroutine templates they instantiate, do without UBSan. They are found by their
# contents, so a new one cannot break the fuzz build again.
set(coroutine_sources)
foreach(source ${fuzz_sources})
  file(STRINGS ${source} coroutine_lines REGEX "co_await|co_return|co_yield")
  if(coroutine_lines OR source MATCHES "/platform/runtime/")
    list(APPEND coroutine_sources ${source})
  endif()
endforeach()
set(plain_sources ${fuzz_sources})
list(REMOVE_ITEM plain_sources ${coroutine_sources})

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
find_package(pugixml REQUIRED)
find_package(OpenSSL 3 REQUIRED)
pkg_check_modules(FOLIOARK_FUZZ_LIBS REQUIRED IMPORTED_TARGET taglib libjpeg libzip liblzma libzstd zlib libarchive libqpdf)
pkg_check_modules(FOLIOARK_FUZZ_VIPS REQUIRED vips)
# libheif, dav1d and libde265 are opened with dlopen too: only their headers are needed.
pkg_check_modules(FOLIOARK_FUZZ_HEIF REQUIRED libheif dav1d libde265)

# qpdf 11's JSON.hh does not compile as C++20 with clang 14 and libstdc++ 12 (see
# src/media/pdf/deps.cmake): the files that include qpdf are built alone, as C++17.
foreach(source ${fuzz_sources})
  file(STRINGS ${source} qpdf_lines REGEX "#include <qpdf/")
  if(qpdf_lines)
    set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON COMPILE_OPTIONS -std=c++17)
  endif()
endforeach()

# Two libraries, one a flag set: a source with flags of its own would be compiled alone, and
# a unit of a few sources parses their shared headers once. Fuzzing wants the code optimised
# (many more inputs a second); a build that only checks that every harness still compiles and
# links with the fuzzer and the sanitizers (scripts/fuzz --build-all, as CI runs it) does not,
# and without optimisation it takes about half the compiler's time.
option(FOLIOARK_FUZZ_OPTIMIZE "Optimise the fuzz harnesses (OFF: a build that only checks them)" ON)
if(FOLIOARK_FUZZ_OPTIMIZE)
  set(fuzz_common_options -O1 -g1)
else()
  set(fuzz_common_options -O0 -g0)
endif()
add_library(folioark_fuzz_plain STATIC ${plain_sources})
add_library(folioark_fuzz_coroutines STATIC ${coroutine_sources})
target_compile_options(folioark_fuzz_plain PRIVATE ${fuzz_common_options}
                       -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
target_compile_options(folioark_fuzz_coroutines PRIVATE ${fuzz_common_options} -fsanitize=fuzzer-no-link,address)
foreach(lib folioark_fuzz_plain folioark_fuzz_coroutines)
  folioark_unity(${lib} ${FOLIOARK_UNITY_BATCH})
  target_include_directories(${lib} PUBLIC ${src} ${FOLIOARK_FUZZ_VIPS_INCLUDE_DIRS} ${FOLIOARK_FUZZ_HEIF_INCLUDE_DIRS})
  target_compile_definitions(${lib} PUBLIC SPDLOG_FMT_EXTERNAL)
  target_link_libraries(${lib} PUBLIC Boost::headers fmt::fmt spdlog::spdlog Threads::Threads nlohmann_json::nlohmann_json
                        ICU::uc pugixml::pugixml OpenSSL::Crypto PkgConfig::FOLIOARK_FUZZ_LIBS ${CMAKE_DL_LIBS})
endforeach()
# The two call into each other.
target_link_libraries(folioark_fuzz_plain PUBLIC folioark_fuzz_coroutines)
target_link_libraries(folioark_fuzz_coroutines PUBLIC folioark_fuzz_plain)

# name, entry point, reader number (for the entry point that serves three readers)
set(fuzz_harnesses
  "json_fuzz json_reader_fuzz.cpp 0"
  "media_epub_fuzz media_epub_fuzz.cpp 0"
  "media_fb2_fuzz media_fb2_fuzz.cpp 0"
  "media_mobi_fuzz media_mobi_fuzz.cpp 0"
  "mp4_fuzz media_readers_fuzz.cpp 1"
  "comic_fuzz media_readers_fuzz.cpp 2"
  "pdf_fuzz media_readers_fuzz.cpp 3")
foreach(harness ${fuzz_harnesses})
  separate_arguments(harness)
  list(GET harness 0 name)
  list(GET harness 1 entry)
  list(GET harness 2 number)
  set(exe folioark_${name})
  add_executable(${exe} ${PROJECT_SOURCE_DIR}/tests/fuzz/${entry})
  # The tests' headers give the harnesses the budget of one read (media/test_budget.hpp).
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  if(number GREATER 0)
    target_compile_definitions(${exe} PRIVATE FOLIOARK_FUZZ_READER=${number})
  endif()
  target_compile_options(${exe} PRIVATE ${fuzz_common_options} -fsanitize=fuzzer,address,undefined
                         -fno-sanitize-recover=undefined)
  target_link_options(${exe} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${exe} PRIVATE folioark_fuzz_plain)
endforeach()
