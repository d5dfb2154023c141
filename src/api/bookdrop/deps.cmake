# File-name patterns are user text compiled as regular expressions: RE2 runs them in linear
# time with a bounded program size.
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
target_link_libraries(${FOLIOARK_TARGET} PRIVATE PkgConfig::RE2)
