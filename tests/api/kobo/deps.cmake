# Compiled on its own, so the other unity batches of the API tests keep their files.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/kobo_paths_test.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
