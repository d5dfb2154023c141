# RAR (RAR4, RAR5) and 7z comic archives are read with libarchive; its headers stay in
# cbx_archive.cpp.
find_package(PkgConfig REQUIRED)
pkg_check_modules(FOLIOARK_LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
target_link_libraries(${FOLIOARK_TARGET} PRIVATE PkgConfig::FOLIOARK_LIBARCHIVE)
