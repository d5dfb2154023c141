# Picture decoding and JPEG encoding through libvips, which is not linked: vips_library.cpp
# opens it with dlopen on the first picture operation, so only its headers are needed here (for
# the types; they stay inside the .cpp files).
find_package(PkgConfig REQUIRED)
pkg_check_modules(FOLIOARK_VIPS REQUIRED vips)
target_include_directories(${FOLIOARK_TARGET} PRIVATE ${FOLIOARK_VIPS_INCLUDE_DIRS})
target_compile_options(${FOLIOARK_TARGET} PRIVATE ${FOLIOARK_VIPS_CFLAGS_OTHER})
target_link_libraries(${FOLIOARK_TARGET} PUBLIC ${CMAKE_DL_LIBS})
# The plain JPEGs of covers go through libjpeg directly (jpeg_codec.cpp): the same libjpeg the
# image library reads and writes them with, without its worker-thread pipeline.
pkg_check_modules(FOLIOARK_JPEG REQUIRED IMPORTED_TARGET libjpeg)
target_link_libraries(${FOLIOARK_TARGET} PRIVATE PkgConfig::FOLIOARK_JPEG)
# HEIF and AVIF through libheif with our own codec glue over dav1d and libde265 (heif_codec.cpp),
# all opened with dlopen as well: only their headers are needed here.
pkg_check_modules(FOLIOARK_HEIF REQUIRED libheif dav1d libde265)
target_include_directories(${FOLIOARK_TARGET} PRIVATE ${FOLIOARK_HEIF_INCLUDE_DIRS})
