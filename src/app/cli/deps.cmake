# The command-line grammar is built with CLI11 (header-only).
find_package(CLI11 REQUIRED)
target_link_libraries(${FOLIOARK_TARGET} PRIVATE CLI11::CLI11)
