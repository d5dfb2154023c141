# Cleartext HTTP/2 (h2c with prior knowledge) is framed by libnghttp2.
find_package(PkgConfig REQUIRED)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
target_link_libraries(${FOLIOARK_TARGET} PUBLIC PkgConfig::NGHTTP2)
