# The RAR size-limit test writes its own stored RAR archive, with zlib's CRC-32.
find_package(ZLIB REQUIRED)
target_link_libraries(${FOLIOARK_TARGET} PRIVATE ZLIB::ZLIB)
