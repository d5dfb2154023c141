# XMP packets are parsed with pugixml; its header stays in xmp.cpp.
find_package(PkgConfig REQUIRED)
pkg_check_modules(FOLIOARK_PUGIXML REQUIRED IMPORTED_TARGET pugixml)
target_link_libraries(${FOLIOARK_TARGET} PRIVATE PkgConfig::FOLIOARK_PUGIXML)
