# The Kobo sync modules compile as units of their own: the library's other unity batches then
# keep the files they had, so adding or changing a Kobo sync module rebuilds only itself.
foreach(kobo_module entitlements kobo_time reading_state sync_token conversion converted_cache epub_util span_map)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/${kobo_module}.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endforeach()
