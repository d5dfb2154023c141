# The JPEG tests compare against the image library's own road, called directly.
find_package(PkgConfig REQUIRED)
pkg_check_modules(FOLIOARK_VIPS REQUIRED vips)
target_include_directories(${FOLIOARK_TARGET} PRIVATE ${FOLIOARK_VIPS_INCLUDE_DIRS})
target_compile_options(${FOLIOARK_TARGET} PRIVATE ${FOLIOARK_VIPS_CFLAGS_OTHER})
