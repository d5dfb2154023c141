# pugixml reads the XML; the namespace resolution is ours (xml_document.cpp).
find_package(pugixml REQUIRED)
target_link_libraries(${FOLIOARK_TARGET} PUBLIC pugixml::pugixml)
