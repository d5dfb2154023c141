# Another user's page and detail reads while (a) e-mails go to a mail server that never answers
# and (b) one user fires every statistics route eight at a time, over 10,000 books and 1,000,000
# reading sessions of that user; then each statistics route alone at 20,000 and 1,000,000 sessions.
#   ninja -C build-bench folioark_contention_bench   or: bench/contention/contention_bench.py build-bench/src/bin/folioark
find_program(FOLIOARK_BENCH_PYTHON3 python3 REQUIRED)
add_custom_target(folioark_contention_bench
  COMMAND ${FOLIOARK_BENCH_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/contention_bench.py $<TARGET_FILE:folioark> 10000 1000000 20
  DEPENDS folioark
  USES_TERMINAL)
