# ICU: full Unicode case mapping and the White_Space property, used across the media modules.
find_package(ICU REQUIRED COMPONENTS uc)
target_link_libraries(${FOLIOARK_TARGET} PUBLIC ICU::uc)
