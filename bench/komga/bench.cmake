# The Komga-compatible API on 10,000 comics: a page of series, and a cached page image next to
# the same bytes served by Python's http.server, measured with wrk in one run.
#   ninja -C build folioark_komga_bench     or: bench/komga/komga_bench.py build/src/bin/folioark 10000 20
find_program(FOLIOARK_BENCH_PYTHON3 python3 REQUIRED)
add_custom_target(folioark_komga_bench
  COMMAND ${FOLIOARK_BENCH_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/komga_bench.py $<TARGET_FILE:folioark> 10000 20
  DEPENDS folioark
  USES_TERMINAL)
# The Komga API's whole lists on 100,000 books: each road's answer size against the server's rise
# in resident memory while it is sent.
#   ninja -C build folioark_komga_lists_bench   or: bench/komga/komga_lists_bench.py build/src/bin/folioark 100000
add_custom_target(folioark_komga_lists_bench
  COMMAND ${FOLIOARK_BENCH_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/komga_lists_bench.py $<TARGET_FILE:folioark> 100000
  DEPENDS folioark
  USES_TERMINAL)
