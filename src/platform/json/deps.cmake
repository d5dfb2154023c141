# nlohmann::json is the generic "any JSON value"; our own reader and writer handle the text.
find_package(nlohmann_json 3.11 REQUIRED)
target_link_libraries(${FOLIOARK_TARGET} PUBLIC nlohmann_json::nlohmann_json)

# The libFuzzer harness of the reader and writer, opt-in and in its own build directory:
#   cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
#         -DFOLIOARK_FUZZ=ON -DFOLIOARK_TESTS=OFF
#   cmake --build build-fuzz --target folioark_json_fuzz
#   build-fuzz/src/platform/folioark_json_fuzz -max_total_time=300 corpus-dir tests/fuzz/corpus/json
# Inputs that break it go to tests/platform/json/fuzz_regressions/, which the tests replay.
option(FOLIOARK_FUZZ "Build the libFuzzer harnesses (clang only)" OFF)
if(FOLIOARK_FUZZ AND NOT TARGET folioark_json_fuzz)
  file(GLOB json_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
  add_executable(folioark_json_fuzz ${PROJECT_SOURCE_DIR}/tests/fuzz/json_reader_fuzz.cpp ${json_sources}
                 ${PROJECT_SOURCE_DIR}/src/platform/text/utf8.cpp ${PROJECT_SOURCE_DIR}/src/platform/text/unicode.cpp)
  target_include_directories(folioark_json_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(folioark_json_fuzz PRIVATE -g -O1 -fsanitize=fuzzer,address,undefined
                         -fno-sanitize-recover=undefined)
  target_link_options(folioark_json_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  find_package(ICU REQUIRED COMPONENTS uc)
  target_link_libraries(folioark_json_fuzz PRIVATE nlohmann_json::nlohmann_json fmt::fmt ICU::uc)
endif()
