# Provider patterns run in linear time (RE2); scraped pages go through an HTML5 parser
# (gumbo); response bodies are decoded by their charset (ICU); curl's error codes classify
# transport failures.
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
find_package(ICU REQUIRED COMPONENTS uc)
find_package(CURL REQUIRED)
target_link_libraries(${FOLIOARK_TARGET} PUBLIC PkgConfig::RE2 PRIVATE PkgConfig::GUMBO ICU::uc)
target_include_directories(${FOLIOARK_TARGET} PRIVATE ${CURL_INCLUDE_DIRS})

# The ISO 639-3 language table is generated from the iso-codes package at build time.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(FOLIOARK_ISO_639_3_JSON "/usr/share/iso-codes/json/iso_639-3.json" CACHE FILEPATH "ISO 639-3 table of the iso-codes package")
set(iso_languages_cpp ${CMAKE_CURRENT_BINARY_DIR}/iso_languages.cpp)
add_custom_command(
  OUTPUT ${iso_languages_cpp}
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/utils/generate_iso_languages.py ${FOLIOARK_ISO_639_3_JSON} ${iso_languages_cpp}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/utils/generate_iso_languages.py ${FOLIOARK_ISO_639_3_JSON}
  COMMENT "Generating the ISO 639-3 language table")
target_sources(${FOLIOARK_TARGET} PRIVATE ${iso_languages_cpp})
set_source_files_properties(${iso_languages_cpp} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
