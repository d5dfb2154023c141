# The OPDS catalogue of `folioark serve` over an imported library, crawled from its root: feeds
# validated by xmllint against a RELAX NG schema and parsed by feedparser, downloads checked
# against the stored SHA-256, covers revalidated, the enable gate and the credential answers.
# Debian's own interpreter, which carries python3-feedparser.
find_program(FOLIOARK_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT FOLIOARK_SYSTEM_PYTHON3)
  find_program(FOLIOARK_SYSTEM_PYTHON3 python3 REQUIRED)
endif()
add_test(NAME e2e_opds COMMAND ${FOLIOARK_SYSTEM_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/opds/opds_e2e_test.py $<TARGET_FILE:folioark>)
set_tests_properties(e2e_opds PROPERTIES TIMEOUT 600 LABELS e2e ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)

# The same catalogue over a library of every format in an s3rver bucket: feeds validated
# against the RFC 4287 grammar, one media type per file across link, download and object,
# searches as readers type them, and covers, audiobook art among them.
add_test(NAME e2e_opds_formats COMMAND ${FOLIOARK_SYSTEM_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/opds/opds_formats_e2e_test.py $<TARGET_FILE:folioark>)
set_tests_properties(e2e_opds_formats PROPERTIES TIMEOUT 600 LABELS e2e ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
