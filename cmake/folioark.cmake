# Unity builds: most of a source file's compile time goes into parsing the same Asio, Beast and
# JSON headers and instantiating the same templates, so the sources of one target are compiled a
# few at a time as one unit. Files of one folder land in the same unit (the glob is sorted), which
# keeps the units' headers alike. Names at file scope (anonymous namespaces, statics, namespace
# aliases, using-declarations) must therefore differ between the files of one target, and a
# relative name such as `media::cover` inside `folioark::api` must be written in full once
# another file of the unit may open `folioark::api::media`. Thirty-two files a unit took 16% less
# compiler time for the whole tree with tests than sixteen (1,735 s against 2,058 s of CPU), at
# 3.7 GB for the largest unit (a core test unit; 2.0 GB for the largest library unit) against
# 1.9 GB.
option(FOLIOARK_UNITY "Compile the sources of each target a few files at a time" ON)
set(FOLIOARK_UNITY_BATCH 32 CACHE STRING "Source files per unit of the libraries")
set(FOLIOARK_UNITY_TEST_BATCH 32 CACHE STRING "Source files per unit of the test executables")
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

# What the machine can give every compiler at once, read when the build directory is configured
# (Linux; elsewhere neither tuning below applies unless it is set by hand).
include(ProcessorCount)
ProcessorCount(folioark_cores)
if(folioark_cores LESS 1)
  set(folioark_cores 1)
endif()
set(folioark_mem_total_kib 0)
set(folioark_mem_available_kib 0)
if(EXISTS /proc/meminfo)
  file(STRINGS /proc/meminfo folioark_meminfo REGEX "^Mem(Total|Available):")
  foreach(line ${folioark_meminfo})
    if(line MATCHES "^MemTotal: +([0-9]+) kB")
      set(folioark_mem_total_kib ${CMAKE_MATCH_1})
    elseif(line MATCHES "^MemAvailable: +([0-9]+) kB")
      set(folioark_mem_available_kib ${CMAKE_MATCH_1})
    endif()
  endforeach()
endif()

# GCC collects its own garbage each time its heap has doubled; held back until it has grown
# tenfold past 4 GiB (effectively never, for our units), the whole tree with tests took 9% less
# compiler time (1,583 s against 1,735 s of CPU; single units 1 to 6%), and each unit 27 to 31%
# more memory (4.7 GB against 3.7 GB for the largest). That is only worth it where every compile
# Ninja may run at once (the cores and two more) has 4 GiB of the machine's memory: a 2-core
# machine of 24 GB, not one of 15 cores and 23 GB.
set(folioark_gc_auto OFF)
math(EXPR folioark_mem_per_job_kib "${folioark_mem_total_kib} / (${folioark_cores} + 2)")
if(folioark_mem_per_job_kib GREATER_EQUAL 4194304)
  set(folioark_gc_auto ON)
endif()
option(FOLIOARK_GCC_LAZY_GC "Hold back GCC's garbage collector (faster, more memory a compiler)" ${folioark_gc_auto})
if(FOLIOARK_GCC_LAZY_GC)
  add_compile_options("$<$<COMPILE_LANG_AND_ID:CXX,GNU>:SHELL:--param ggc-min-expand=1000>"
                      "$<$<COMPILE_LANG_AND_ID:CXX,GNU>:SHELL:--param ggc-min-heapsize=4194304>")
endif()

# Compiles run in a Ninja pool sized from memory, so that a machine of many cores and little
# memory does not start more units than it can hold: each is counted as the largest one, 3.7 GB
# (a core test unit), and a third more with the collector held back. At most the cores and two
# more, as Ninja's default; the memory is what is available each time the build directory is
# configured (all of it where that is not known). FOLIOARK_COMPILE_JOBS sets the number by hand.
set(folioark_unit_kib 3700000)
if(FOLIOARK_GCC_LAZY_GC)
  math(EXPR folioark_unit_kib "${folioark_unit_kib} * 4 / 3")
endif()
set(folioark_mem_kib ${folioark_mem_available_kib})
if(folioark_mem_kib EQUAL 0)
  set(folioark_mem_kib ${folioark_mem_total_kib})
endif()
math(EXPR folioark_pool_auto "${folioark_cores} + 2")
if(folioark_mem_kib GREATER 0)
  math(EXPR folioark_pool_mem "${folioark_mem_kib} / ${folioark_unit_kib}")
  if(folioark_pool_mem LESS folioark_pool_auto)
    set(folioark_pool_auto ${folioark_pool_mem})
  endif()
endif()
if(folioark_pool_auto LESS 1)
  set(folioark_pool_auto 1)
endif()
set(FOLIOARK_COMPILE_JOBS "" CACHE STRING "Compiles Ninja runs at once (empty: from cores and memory)")
set(folioark_pool ${folioark_pool_auto})
if(FOLIOARK_COMPILE_JOBS)
  set(folioark_pool ${FOLIOARK_COMPILE_JOBS})
endif()
message(STATUS "Compiles at once: ${folioark_pool}; GCC's collector held back: ${FOLIOARK_GCC_LAZY_GC}")
set_property(GLOBAL APPEND PROPERTY JOB_POOLS folioark_compile=${folioark_pool})
set(CMAKE_JOB_POOL_COMPILE folioark_compile)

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
