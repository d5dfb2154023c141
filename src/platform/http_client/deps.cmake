find_package(CURL REQUIRED)
target_link_libraries(${FOLIOARK_TARGET} PUBLIC CURL::libcurl)
