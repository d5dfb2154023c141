#!/usr/bin/env bash
# Cron schedules, the start-up repair of interrupted tasks and the bookdrop poller, seen from
# outside: the folioark executable against a temporary data directory, the catalogue read and
# written with the sqlite3 command-line client while the server is down or running.
. "$(dirname "${BASH_SOURCE[0]}")/../support/kill_own.sh"
set -u
export FOLIOARK_LISTEN_ADDRESS=127.0.0.1  # a test server is reachable from this machine only
BIN="$1"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/folioark-tasks-e2e-XXXXXX")"
SERVER=""
cleanup() {
    kill_own KILL "$SERVER"
    rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; for f in "$WORK"/*.log; do [ -f "$f" ] && { echo "--- $f"; tail -50 "$f"; }; done >&2; exit 1; }
command -v sqlite3 >/dev/null || fail "sqlite3 is not installed (scripts/setup installs it)"

export NO_COLOR=1
export JWT_SECRET="e2e-secret-0123456789abcdefghijklmnopqrstuvwxyz"
export CACHE_DIR="$WORK/cache"
export BOOKDROP_POLL_SECONDS=1
export SPDLOG_LEVEL=info
unset FOLIOARK__APP__PATH_CONFIG APP_PATH_CONFIG FOLIOARK_CONFIG_PATH STORAGE_BACKEND
DATA="$WORK/data"
DB="$DATA/folioark.db"
q() { sqlite3 -cmd ".timeout 5000" "$DB" "$1"; }

start() {  # start LOGNAME
    ( cd "$WORK" && exec "$BIN" serve --port 0 --data-dir "$DATA" ) >"$WORK/$1.log" 2>&1 &
    SERVER=$!
    for _ in $(seq 1 150); do
        grep -q "Listening" "$WORK/$1.log" && return 0
        kill -0 "$SERVER" 2>/dev/null || fail "server ($1) exited before listening"
        sleep 0.2
    done
    fail "server ($1) did not listen within 30 seconds"
}
stop() {
    kill -TERM "$SERVER"
    wait "$SERVER"
    SERVER=""
}
# kill_in_progress SECONDS TYPE: SIGKILL to the server while a task of TYPE is IN_PROGRESS, within
# SECONDS. A run can be shorter than any poll, so the catalogue's write lock is taken first and
# the task's row read under it: a task seen running then cannot end (its next write waits for the
# lock) until the server is dead. Otherwise the lock is let go and taken again, soon after.
kill_in_progress() {
    python3 - "$DB" "$SERVER" "$1" "$2" <<'PY' || fail "no $2 task was seen running within $1 seconds"
import os, signal, sqlite3, sys, time
db, pid, seconds, kind = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
def dead():
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True
con = sqlite3.connect(db, timeout=30, isolation_level=None)
deadline = time.monotonic() + seconds
while time.monotonic() < deadline:
    con.execute("BEGIN IMMEDIATE")
    running = con.execute("SELECT COUNT(*) FROM tasks WHERE type = ? AND status = 'IN_PROGRESS'", (kind,)).fetchone()[0]
    if running:
        os.kill(pid, signal.SIGKILL)
        end = time.monotonic() + 20
        while not dead() and time.monotonic() < end:
            time.sleep(0.01)
        con.execute("ROLLBACK")
        sys.exit(0 if dead() else 1)
    con.execute("ROLLBACK")
    time.sleep(0.02)
sys.exit(1)
PY
}
wait_for() {  # wait_for SECONDS DESCRIPTION SQL EXPECTED
    for _ in $(seq 1 $(($1 * 10))); do
        [ "$(q "$3")" = "$4" ] && return 0
        sleep 0.1
    done
    fail "$2 (wanted '$4', got '$(q "$3")')"
}

# ---- first start: the schema exists, and the orphan collection runs daily on its own; then,
# with the server down, schedules are stored and the collection's is switched off -------------
start first
grep -q 'Cron task scheduled.*task_type=ORPHAN_GC.*cron="0 0 2 \* \* \*"' "$WORK/first.log" \
    || fail "no daily orphan collection on a new catalogue"
stop
q "INSERT INTO library (id, name, icon) VALUES (1, 'L', 'book');
   INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/b');
   WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)
   INSERT INTO book (library_id, library_path_id) SELECT 1, 1 FROM n;
   INSERT INTO task_cron_configuration (task_type, cron_expression, enabled) VALUES
     ('UPDATE_BOOK_RECOMMENDATIONS', '*/2 * * * * *', 1),
     ('CLEANUP_TEMP_METADATA', '*/2 * * * * *', 1),
     ('CLEAR_PDF_CACHE', '0 0 25 * * *', 1);
   UPDATE task_cron_configuration SET enabled = 0 WHERE task_type = 'ORPHAN_GC';"

# ---- second start: the schedules fire; the long task is killed half-way ----------------------
start second
grep -q 'Cron task scheduled.*task_type=UPDATE_BOOK_RECOMMENDATIONS' "$WORK/second.log" || fail "no loop for the schedule"
grep -q 'Failed to schedule cron task.*task_type=CLEAR_PDF_CACHE' "$WORK/second.log" || fail "bad expression not reported"
grep -q 'task_type=ORPHAN_GC' "$WORK/second.log" && fail "a disabled schedule got a loop"
wait_for 15 "scheduled cleanup did not run" \
    "SELECT COUNT(*) > 0 FROM task_history WHERE type = 'CLEANUP_TEMP_METADATA' AND status = 'COMPLETED' AND user_id = 0 AND task_options IS NULL AND message = 'Cleaned up 0 metadata jobs'" 1
kill_in_progress 60 UPDATE_BOOK_RECOMMENDATIONS
wait "$SERVER" 2>/dev/null
SERVER=""
[ "$(q "SELECT COUNT(*) FROM tasks WHERE type = 'UPDATE_BOOK_RECOMMENDATIONS' AND status = 'IN_PROGRESS'")" = 1 ] \
    || fail "the killed task is not left IN_PROGRESS"
# A task a stop left between its creation and its start keeps no type busy either.
q "INSERT INTO tasks (id, type, status, user_id) VALUES ('left-accepted', 'SYNC_LIBRARY_FILES', 'ACCEPTED', 1)"

# ---- third start: the repair fails both, and the killed type runs again on its schedule ----
start third
grep -q 'Marking stale IN_PROGRESS tasks as FAILED (unclean shutdown).*count=' "$WORK/third.log" \
    || fail "no repair line"
[ "$(q "SELECT status || '|' || message FROM tasks WHERE id = 'left-accepted'")" = "FAILED|Server restarted before task completed" ] \
    || fail "ACCEPTED task not repaired"
[ "$(q "SELECT COUNT(*) FROM tasks WHERE type = 'UPDATE_BOOK_RECOMMENDATIONS' AND status = 'FAILED' AND message = 'Server restarted before task completed'")" = 1 ] \
    || fail "killed task not repaired"
wait_for 120 "recommendations did not complete after the restart" \
    "SELECT COUNT(*) > 0 FROM task_history WHERE type = 'UPDATE_BOOK_RECOMMENDATIONS' AND status = 'COMPLETED' AND message = 'Book recommendations updated: 20000/20000 books processed (vector-based)'" 1
[ "$(q "SELECT similar_books_json FROM book WHERE id = 20000")" = "[]" ] || fail "recommendations not stored"

# ---- the bookdrop poller registers a dropped file within its interval (at least 5 s) -------
mkdir -p "$DATA/bookdrop"
echo "not really an epub" > "$DATA/bookdrop/Dropped Book.epub"
wait_for 20 "bookdrop poller did not register the file" \
    "SELECT status || '|' || original_metadata FROM bookdrop_file WHERE file_name = 'Dropped Book.epub'" \
    'PENDING_REVIEW|{"format":"EPUB","title":"Dropped Book"}'
# The poll's line is written once its pass ends, which can be after the row is seen.
for _ in $(seq 1 100); do
    grep -q 'Bookdrop poll.*1 new files' "$WORK/third.log" && break
    sleep 0.2
done
grep -q 'Bookdrop poll.*1 new files' "$WORK/third.log" || fail "no poll line within 20 seconds of the file's row"
stop
[ "$(q 'PRAGMA integrity_check')" = ok ] || fail "database not intact"
echo "e2e tasks: ok"
