# What a picture costs `folioark serve` on every road that decodes one, for every format the
# codec table declares: CPU against a plain picture's, peak memory against an 8-bit picture's,
# and nothing left running once the client has gone. The formats come from the table itself,
# through a listing built from it.
find_program(FOLIOARK_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT FOLIOARK_SYSTEM_PYTHON3)
  find_program(FOLIOARK_SYSTEM_PYTHON3 python3 REQUIRED)
endif()
add_executable(folioark_codec_listing ${CMAKE_CURRENT_LIST_DIR}/pictures/codec_listing_main.cpp)
target_include_directories(folioark_codec_listing PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(folioark_codec_listing PRIVATE folioark_media)
add_test(NAME e2e_decode_cost COMMAND ${FOLIOARK_SYSTEM_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/pictures/decode_cost_e2e_test.py
         $<TARGET_FILE:folioark> $<TARGET_FILE:folioark_codec_listing>)
set_tests_properties(e2e_decode_cost PROPERTIES TIMEOUT 600 LABELS e2e ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
