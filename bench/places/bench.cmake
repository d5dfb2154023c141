# A few networks and a household of accounts against the shared places on a running server
# pinned to two processors: a sign-in flood from two /24s beside a third address's right
# sign-ins, one /48 guessing one account, accounts keeping heavy lists and cover searches in
# flight beside a newcomer's.
#   ninja -C build-bench folioark_places_attack_bench   or: bench/places/places_attack_bench.py build-bench/src/bin/folioark
find_program(FOLIOARK_BENCH_PYTHON3 python3 REQUIRED)
add_custom_target(folioark_places_attack_bench
  COMMAND ${FOLIOARK_BENCH_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/places_attack_bench.py $<TARGET_FILE:folioark> 100000 20
  DEPENDS folioark
  USES_TERMINAL)
