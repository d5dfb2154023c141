# The span-map store compiles as a unit of its own, so the repository's unity batches keep the
# files they had.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/kobo_span_map.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
