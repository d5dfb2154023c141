# The bounded cover extraction starts this program again as its child; this main knows that run.
set(child_aware_main ${PROJECT_SOURCE_DIR}/tests/support/child_aware_main.cpp)
target_sources(${FOLIOARK_TARGET} PRIVATE ${child_aware_main})
set_source_files_properties(${child_aware_main} TARGET_DIRECTORY ${FOLIOARK_TARGET} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
