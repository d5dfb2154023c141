find_package(OpenSSL 3 REQUIRED)
target_link_libraries(${FOLIOARK_TARGET} PUBLIC OpenSSL::Crypto)
