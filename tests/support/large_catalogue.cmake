# The 100,000-book catalogue grown with SQL, for the tests and the benchmarks alike (a bench
# build may leave the tests out): include this file, then link folioark_large_catalogue.
if(NOT TARGET folioark_large_catalogue)
  find_package(SQLiteCpp REQUIRED)
  add_library(folioark_large_catalogue STATIC ${CMAKE_CURRENT_LIST_DIR}/large_catalogue.cpp)
  target_include_directories(folioark_large_catalogue PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
  target_link_libraries(folioark_large_catalogue PUBLIC SQLiteCpp)
endif()
