# Compiled on their own, so that the unity batches of the tests around them stay as they were.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/work_budget_test.cpp ${CMAKE_CURRENT_LIST_DIR}/work_budget_stop_test.cpp
                            TARGET_DIRECTORY ${FOLIOARK_TARGET} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
