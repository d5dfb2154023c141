# The served tests reuse the platform's in-process loopback server and process runner.
target_sources(${FOLIOARK_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/tests/platform/http/test_support.cpp)
