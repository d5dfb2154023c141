# Audio tags are read frame by frame with TagLib; its headers stay in tagged_file.cpp.
find_package(PkgConfig REQUIRED)
pkg_check_modules(FOLIOARK_TAGLIB REQUIRED IMPORTED_TARGET taglib)
target_link_libraries(${FOLIOARK_TARGET} PRIVATE PkgConfig::FOLIOARK_TAGLIB)
