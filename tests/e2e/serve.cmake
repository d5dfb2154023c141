# `folioark serve` as a process: started against a temporary data directory, probed with curl
# until it listens, asked through its router, stopped with SIGTERM (status 0, database intact),
# then the start-up failures with their statuses; an S3-compatible store through s3rver.
add_test(NAME e2e_serve COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/serve/serve_e2e.sh $<TARGET_FILE:folioark>)
set_tests_properties(e2e_serve PROPERTIES TIMEOUT 240 LABELS e2e)
# The server and its commands on storage that refuses writes: a read-only catalogue file (run
# as an unprivileged user) and a full book store (a small tmpfs in a mount namespace of its own).
find_program(FOLIOARK_PYTHON3 python3 REQUIRED)
add_test(NAME e2e_storage_refusals
         COMMAND ${FOLIOARK_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/serve/storage_refusals_e2e.py $<TARGET_FILE:folioark>)
set_tests_properties(e2e_storage_refusals PROPERTIES TIMEOUT 300 LABELS e2e ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
# What no one else can hold at a start: a second server on the same data directory, the default
# cache made or held by another local user (user nobody, through setpriv; CI runs as root), and
# a start waiting for the cache claim ended by SIGTERM.
add_test(NAME e2e_start_guards
         COMMAND ${FOLIOARK_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/serve/start_guards_e2e.py $<TARGET_FILE:folioark>)
set_tests_properties(e2e_start_guards PROPERTIES TIMEOUT 300 LABELS e2e ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
# A catalogue damaged by bytes (a b-tree page's header overwritten) before the start and while
# serving: the start's check and the first statement that meets the damage turn health DOWN.
add_test(NAME e2e_damaged_catalogue
         COMMAND ${FOLIOARK_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/serve/damaged_catalogue_e2e.py $<TARGET_FILE:folioark>)
set_tests_properties(e2e_damaged_catalogue PROPERTIES TIMEOUT 300 LABELS e2e ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
# The server and the health command on an s3rver bucket behind the tests' fault proxy: a start
# on a store that stalls, resets or refuses writes still listens and reports it; uploads that
# hang leave downloads, covers and health answering, then fail leaving nothing behind.
add_test(NAME e2e_store_stalls
         COMMAND ${FOLIOARK_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/serve/store_stalls_e2e.py $<TARGET_FILE:folioark>)
set_tests_properties(e2e_store_stalls PROPERTIES TIMEOUT 300 LABELS e2e ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
# gc and scan on an s3rver bucket behind the tests' fault proxy: refused deletions fail gc,
# keys of other prefixes in a listing are never collected, and a listing that never ends fails.
add_test(NAME e2e_listing_faults
         COMMAND ${FOLIOARK_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/serve/listing_faults_e2e.py $<TARGET_FILE:folioark>)
set_tests_properties(e2e_listing_faults PROPERTIES TIMEOUT 600 LABELS e2e ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)

# The server on an s3rver bucket whose answers to reads are wrong (another object's bytes, an
# error document with 200, an object replaced between a cut and its continuation, a trickling
# body): nothing the catalogue does not record is used, cached, written back or sent whole,
# and a slow answer gives its permit back.
add_test(NAME e2e_store_reads
         COMMAND ${FOLIOARK_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/serve/store_reads_e2e.py $<TARGET_FILE:folioark>)
set_tests_properties(e2e_store_reads PROPERTIES TIMEOUT 600 LABELS e2e ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
# What one request may start, measured on the running server: Hardcover pushes towards an
# endpoint that never answers (connections, threads, open files), eight listings of every icon
# at once (peak memory), 60 font uploads against the quota, and an auto-match of one author
# named 500 times.
add_test(NAME e2e_request_bounds
         COMMAND ${FOLIOARK_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/serve/request_bounds_e2e.py $<TARGET_FILE:folioark>)
set_tests_properties(e2e_request_bounds PROPERTIES TIMEOUT 300 LABELS e2e ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
# Floods of every anonymous route and of the routes that call out, towards a provider that never
# finishes an answer: threads, open files and provider connections stay bounded, another user is
# answered, and all falls back once the clients leave.
add_test(NAME e2e_outward
         COMMAND ${FOLIOARK_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/serve/outward_e2e.py $<TARGET_FILE:folioark>)
set_tests_properties(e2e_outward PROPERTIES TIMEOUT 300 LABELS e2e ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
# Values out of their range refused where they come in (ratings, sessions, positions, a Kobo's
# state, metadata numbers), the bookdrop's refusals and the metadata it shows, and a completed
# sync at 100 %, on one server.
add_test(NAME e2e_refused_values
         COMMAND ${FOLIOARK_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/serve/refused_values_e2e.py $<TARGET_FILE:folioark>)
set_tests_properties(e2e_refused_values PROPERTIES TIMEOUT 300 LABELS e2e ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
# A server whose store does not answer its claim check, on s3rver behind the fault proxy: it
# writes and collects nothing until the claim is confirmed, and a store found to be another
# catalogue's keeps its writes held.
add_test(NAME e2e_claim_outage
         COMMAND ${FOLIOARK_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/serve/claim_outage_e2e.py $<TARGET_FILE:folioark>)
set_tests_properties(e2e_claim_outage PROPERTIES TIMEOUT 300 LABELS e2e ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
# An author photo or a font uploaded while its owner is deleted, the upload's PUT held at the
# fault proxy in front of s3rver: 404, and no record or object of the owner is left.
add_test(NAME e2e_owner_deleted_upload
         COMMAND ${FOLIOARK_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/serve/owner_deleted_upload_e2e.py $<TARGET_FILE:folioark>)
set_tests_properties(e2e_owner_deleted_upload PROPERTIES TIMEOUT 300 LABELS e2e ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
# One text per store fault, whichever road met it: a download and every kind of write refused by
# the bucket before it read the body, through the fault proxy in front of s3rver.
add_test(NAME e2e_store_fault_texts
         COMMAND ${FOLIOARK_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/serve/store_fault_texts_e2e.py $<TARGET_FILE:folioark>)
set_tests_properties(e2e_store_fault_texts PROPERTIES TIMEOUT 300 LABELS e2e ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
# Upload spools of servers sharing one cache directory: a start while another server runs there
# removes the spool a killed server left and keeps the running server's upload under way.
add_test(NAME e2e_spool_sweep
         COMMAND ${FOLIOARK_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/serve/spool_sweep_e2e.py $<TARGET_FILE:folioark>)
set_tests_properties(e2e_spool_sweep PROPERTIES TIMEOUT 300 LABELS e2e ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
