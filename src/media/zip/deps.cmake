# libzip for the archive; liblzma and libzstd decode the entry methods libzip 1.7 cannot;
# zlib checks their CRC.
find_package(PkgConfig REQUIRED)
pkg_check_modules(FOLIOARK_ZIP REQUIRED IMPORTED_TARGET libzip liblzma libzstd zlib)
target_link_libraries(${FOLIOARK_TARGET} PUBLIC PkgConfig::FOLIOARK_ZIP)
