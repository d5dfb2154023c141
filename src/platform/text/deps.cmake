find_package(ICU REQUIRED COMPONENTS uc)
target_link_libraries(${FOLIOARK_TARGET} PUBLIC ICU::uc)
