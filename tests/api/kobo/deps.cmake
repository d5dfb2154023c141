# The Kobo download tests compile as a unit of their own, so the other unity batches of the API
# tests keep their files.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/download_test.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
