# Unity builds: most of a source file's compile time goes into parsing the same Asio, Beast and
# JSON headers, so the sources of one target are compiled a few at a time as one unit. Files of
# one folder land in the same unit (the glob is sorted), which keeps the units' headers alike.
# Names at file scope (anonymous namespaces, statics) must therefore differ within a folder and
# its neighbours. A test unit spends about 13 s on those headers before its first test, and
# each further file adds about 4: sixteen files a unit take half the time of four units of four,
# at about 1.2 GB for the largest.
option(FOLIOARK_UNITY "Compile the sources of each target a few files at a time" ON)
set(FOLIOARK_UNITY_BATCH 16 CACHE STRING "Source files per unit of the libraries")
set(FOLIOARK_UNITY_TEST_BATCH 16 CACHE STRING "Source files per unit of the test executables")
function(folioark_unity target batch)
  if(FOLIOARK_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
    # In a unit every source file is an included file to GCC, so each coroutine frame that holds
    # a record of the file's anonymous namespace is reported as "uses the anonymous namespace":
    # a thousand lines of false positives. A source compiled alone (FOLIOARK_UNITY=OFF) keeps the
    # warning, where it still finds a header type built on a file-local one.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# One static library per folder of src/. Sources are found by glob so that a new module
# needs no edit here; each sub-folder may carry a deps.cmake that links what it uses.
function(folioark_library name dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    folioark_unity(${name} ${FOLIOARK_UNITY_BATCH})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    # A layer with no modules yet still takes its place in the dependency chain.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
  file(GLOB_RECURSE dep_files CONFIGURE_DEPENDS ${dir}/deps.cmake)
  foreach(dep_file ${dep_files})
    set(FOLIOARK_TARGET ${name})
    include(${dep_file})
  endforeach()
endfunction()

# Test code is compiled for a quick build rather than for speed: most of its time goes into
# the coroutine frames and assertion macros of hundreds of small test bodies, while the code
# under test keeps the build type's optimisation. Without optimisation a test unit compiles in
# four fifths of the time it takes at -O1. Line tables stay for readable backtraces.
function(folioark_test_code_options target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O0 -g1>)
endfunction()

# One test executable per library: tests/<lib>/**/*_test.cpp. The tests of a small library
# may join the executable of a library above it (`folioark_tests(core config)`), which links
# it anyway: every test executable is a link of the whole stack below it, the slowest step of
# a small one.
function(folioark_tests lib)
  set(dirs ${lib} ${ARGN})
  set(sources)
  set(dep_files)
  foreach(dir ${dirs})
    file(GLOB_RECURSE dir_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${dir_sources})
    file(GLOB_RECURSE dir_deps CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/deps.cmake)
    list(APPEND dep_files ${dir_deps})
  endforeach()
  if(NOT sources)
    return()
  endif()
  set(exe folioark_${lib}_tests)
  add_executable(${exe} ${sources})
  folioark_unity(${exe} ${FOLIOARK_UNITY_TEST_BATCH})
  target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  set(libs)
  foreach(dir ${dirs})
    list(APPEND libs folioark_${dir})
  endforeach()
  target_link_libraries(${exe} PRIVATE ${libs} folioark_test_support GTest::gtest_main GTest::gmock)
  foreach(dep_file ${dep_files})
    set(FOLIOARK_TARGET ${exe})
    include(${dep_file})
  endforeach()
  folioark_test_code_options(${exe})
  target_compile_definitions(${exe} PRIVATE
    FOLIOARK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    FOLIOARK_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "FOLIOARK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
