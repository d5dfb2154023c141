# The Kobo sync modules compile as units of their own: the library's other unity batches then
# keep the files they had, so adding or changing a Kobo module rebuilds only itself.
file(GLOB kobo_sources ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
set_source_files_properties(${kobo_sources} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
