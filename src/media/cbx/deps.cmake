# RAR (RAR4, RAR5) and 7z comic archives are read with libarchive, ComicInfo.xml with
# pugixml; their headers stay in the .cpp files.
find_package(PkgConfig REQUIRED)
pkg_check_modules(FOLIOARK_LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(FOLIOARK_CBX_PUGIXML REQUIRED IMPORTED_TARGET pugixml)
target_link_libraries(${FOLIOARK_TARGET} PRIVATE PkgConfig::FOLIOARK_LIBARCHIVE PkgConfig::FOLIOARK_CBX_PUGIXML)
