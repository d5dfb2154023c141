# The OPDS "recent" feed (page of 50) next to calibre-server's "newest" OPDS feed on the same
# 10,000 generated books, both measured with wrk in one run.
#   ninja -C build folioark_opds_bench     or: bench/opds/opds_bench.py build/src/bin/folioark 10000 20
find_program(FOLIOARK_BENCH_PYTHON3 python3 REQUIRED)
add_custom_target(folioark_opds_bench
  COMMAND ${FOLIOARK_BENCH_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/opds_bench.py $<TARGET_FILE:folioark> 10000 20
  DEPENDS folioark
  USES_TERMINAL)
