# ICU for full Unicode case mapping.
find_package(ICU 72 REQUIRED COMPONENTS uc)
target_link_libraries(${FOLIOARK_TARGET} PUBLIC ICU::uc)
