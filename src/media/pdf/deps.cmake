# qpdf reads and edits the object model; its headers stay in the .cpp files of this folder.
find_package(PkgConfig REQUIRED)
pkg_check_modules(FOLIOARK_QPDF REQUIRED IMPORTED_TARGET libqpdf)
target_link_libraries(${FOLIOARK_TARGET} PRIVATE PkgConfig::FOLIOARK_QPDF)

# qpdf 11's JSON.hh does not compile as C++20 with clang 14 and libstdc++ 12 (a vector of a
# still incomplete type in a constexpr destructor); the opt-in fuzz build uses clang, so the
# files that include qpdf are built as C++17 there (they need nothing newer).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/pdf_reader.cpp ${CMAKE_CURRENT_LIST_DIR}/pdf_serializer.cpp
                              ${CMAKE_CURRENT_LIST_DIR}/pdf_metadata_update.cpp ${CMAKE_CURRENT_LIST_DIR}/pdf_outline.cpp
                              ${CMAKE_CURRENT_LIST_DIR}/library_budget.cpp ${CMAKE_CURRENT_LIST_DIR}/page_tree.cpp
                              TARGET_DIRECTORY ${FOLIOARK_TARGET} PROPERTIES COMPILE_FLAGS "-std=c++17")
endif()
