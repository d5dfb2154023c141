# Every libFuzzer harness built with the ordinary compiler and no libFuzzer: replay_main.cpp
# runs the committed seeds through the harness's entry point, so the harnesses compile in
# every build and cannot rot. scripts/fuzz builds the real fuzzers with clang.
set(fuzz_dir ${CMAKE_CURRENT_LIST_DIR})
function(folioark_fuzz_replay name source library)
  set(exe folioark_${name}_replay)
  add_executable(${exe} ${fuzz_dir}/replay_main.cpp ${fuzz_dir}/${source})
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${exe} PRIVATE ${library})
  target_compile_definitions(${exe} PRIVATE ${ARGN})
  add_test(NAME fuzz_replay_${name} COMMAND ${exe} ${fuzz_dir}/corpus/${name})
endfunction()
folioark_fuzz_replay(json json_reader_fuzz.cpp folioark_platform)
foreach(format epub fb2 mobi)
  folioark_fuzz_replay(${format} media_${format}_fuzz.cpp folioark_media)
endforeach()
folioark_fuzz_replay(mp4 media_readers_fuzz.cpp folioark_media FOLIOARK_FUZZ_READER=1)
folioark_fuzz_replay(comic media_readers_fuzz.cpp folioark_media FOLIOARK_FUZZ_READER=2)
folioark_fuzz_replay(pdf media_readers_fuzz.cpp folioark_media FOLIOARK_FUZZ_READER=3)
