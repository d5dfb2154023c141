# bcrypt ($2b$) password hashes through libxcrypt.
target_link_libraries(${FOLIOARK_TARGET} PRIVATE crypt)
# Provider addresses are checked with Boost.URL before any request.
find_package(boost_url 1.81.0 EXACT CONFIG REQUIRED)
target_link_libraries(${FOLIOARK_TARGET} PRIVATE Boost::url)
