# S3 replies are XML; file names of the artifact cache keep Unicode letters (ICU's properties).
find_package(pugixml REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
target_link_libraries(${FOLIOARK_TARGET} PUBLIC pugixml::pugixml ICU::uc)
