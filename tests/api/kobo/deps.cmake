# The Kobo tests compile as units of their own, so the other unity batches of the API tests keep
# their files.
foreach(kobo_test download kobo_paths)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/${kobo_test}_test.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endforeach()
