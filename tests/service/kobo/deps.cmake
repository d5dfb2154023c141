# The Kobo sync tests compile as units of their own, so the other unity batches of the service
# tests keep their files.
foreach(kobo_test auto_shelving entitlements kobo_records kobo_time sync_token reading_state_records annotation_anchor annotation_ingest conversion converted_cache span_map)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/${kobo_test}_test.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endforeach()
