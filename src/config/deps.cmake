# Configuration files: TOML through toml++, YAML through yaml-cpp (JSON, JSON5, INI and RON are ours).
find_package(tomlplusplus REQUIRED)
find_package(yaml-cpp REQUIRED)
target_link_libraries(${FOLIOARK_TARGET} PRIVATE tomlplusplus::tomlplusplus yaml-cpp)
