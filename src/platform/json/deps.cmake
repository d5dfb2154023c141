# nlohmann::json is the generic "any JSON value"; our own reader and writer handle the text.
find_package(nlohmann_json 3.11 REQUIRED)
target_link_libraries(${FOLIOARK_TARGET} PUBLIC nlohmann_json::nlohmann_json)
