# libcurl is not linked: http_client.cpp opens it with dlopen when the first client is made, so
# only its headers are needed here.
find_package(CURL REQUIRED)
target_include_directories(${FOLIOARK_TARGET} PRIVATE ${CURL_INCLUDE_DIRS})
target_link_libraries(${FOLIOARK_TARGET} PUBLIC ${CMAKE_DL_LIBS})
