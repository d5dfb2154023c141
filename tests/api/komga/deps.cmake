# Compiled on its own: joining a unity batch would shift the batches of the other API tests,
# and some of their files cannot share one unit.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/komga_api_test.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/protocol_test.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
