# Covers: libvips encodes JPEG (loaded at run time, see ../image/deps.cmake), libwebp the lossless
# WebP, FreeType draws generated covers with DejaVu Sans from fonts-dejavu-core, built into the
# executable.
find_package(PkgConfig REQUIRED)
pkg_check_modules(FOLIOARK_COVER_LIBS REQUIRED IMPORTED_TARGET libwebp freetype2)
target_link_libraries(${FOLIOARK_TARGET} PRIVATE PkgConfig::FOLIOARK_COVER_LIBS)
set(FOLIOARK_COVER_FONT /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf)
if(NOT EXISTS ${FOLIOARK_COVER_FONT})
  message(FATAL_ERROR "${FOLIOARK_COVER_FONT} is missing: run scripts/setup (fonts-dejavu-core)")
endif()
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/embedded_font.cpp PROPERTIES
  COMPILE_DEFINITIONS "FOLIOARK_COVER_FONT=\"${FOLIOARK_COVER_FONT}\""
  OBJECT_DEPENDS ${FOLIOARK_COVER_FONT})
