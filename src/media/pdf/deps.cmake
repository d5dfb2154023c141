# qpdf reads the object model; its headers stay in pdf_reader.cpp.
find_package(PkgConfig REQUIRED)
pkg_check_modules(FOLIOARK_QPDF REQUIRED IMPORTED_TARGET libqpdf)
target_link_libraries(${FOLIOARK_TARGET} PRIVATE PkgConfig::FOLIOARK_QPDF)
