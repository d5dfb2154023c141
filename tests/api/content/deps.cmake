# Compiled on its own, so that the unity batches of the tests around it stay as they were.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/streamed_answers_test.cpp TARGET_DIRECTORY ${FOLIOARK_TARGET}
                            PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
