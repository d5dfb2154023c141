# ICU: canonical decomposition, the White_Space property and full lower-case mapping, for the
# search-text fold and the author sort names.
find_package(ICU 72 REQUIRED COMPONENTS uc)
target_link_libraries(${FOLIOARK_TARGET} PUBLIC ICU::uc)
