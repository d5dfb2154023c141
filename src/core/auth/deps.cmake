# bcrypt ($2b$) password hashes through libxcrypt.
target_link_libraries(${FOLIOARK_TARGET} PRIVATE crypt)
