# A metadata edit through `folioark serve` reaching the book files that `folioark import` stored
# (EPUB, PDF, CBZ, M4B): the payloads read back by epubcheck, qpdf, ffprobe and unzip, the
# sidecar objects and the renamed catalogue entries, a locked title kept, and the edit events
# received by @stomp/stompjs.
add_test(NAME e2e_editing COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/editing/editing_e2e.sh $<TARGET_FILE:folioark>)
set_tests_properties(e2e_editing PROPERTIES TIMEOUT 600 LABELS e2e)
