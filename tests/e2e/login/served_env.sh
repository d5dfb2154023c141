# Sourced by the login scripts with their name as argument: their scratch directory $WORK,
# removed at exit with the children in PIDS stopped, the helpers they share and the
# environment of the servers they start (no data directory, store, proxy or remote-header
# login inherited).
. "$(dirname "${BASH_SOURCE[0]}")/../support/kill_own.sh"
. "$(dirname "${BASH_SOURCE[0]}")/../support/listening.sh"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/folioark-$1-e2e-XXXXXX")"
PIDS=()
cleanup() {
    kill_own TERM "${PIDS[@]}"
    rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; for f in "$WORK"/*.log "$WORK"/*.err; do [ -f "$f" ] && { echo "--- $f"; tail -50 "$f"; }; done >&2; exit 1; }
json_get() { python3 -c 'import json,sys; v=json.load(open(sys.argv[1])); print(v.get(sys.argv[2]) if isinstance(v, dict) else "")' "$1" "$2"; }

export NO_COLOR=1
export JWT_SECRET="e2e-secret-0123456789abcdefghijklmnopqrstuvwxyz"
export CACHE_DIR="$WORK/cache"
unset FOLIOARK__APP__PATH_CONFIG APP_PATH_CONFIG FOLIOARK_CONFIG_PATH STORAGE_BACKEND TRUSTED_PROXIES REMOTE_AUTH_ENABLED
