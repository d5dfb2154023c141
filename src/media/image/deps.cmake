# Picture decoding through libvips (C API; its headers stay inside image_decoder.cpp).
find_package(PkgConfig REQUIRED)
pkg_check_modules(FOLIOARK_VIPS REQUIRED IMPORTED_TARGET vips)
target_link_libraries(${FOLIOARK_TARGET} PUBLIC PkgConfig::FOLIOARK_VIPS)
