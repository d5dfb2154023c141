# Sourced by the e2e shell scripts. kill_own SIGNAL PID...: signals each PID that is still a
# child of this shell, and reaps it. A PID of a child that has ended and been reaped can be
# taken by any other process of the machine (pid_max is often 32768, and a test run starts tens
# of thousands of processes), so a cleanup that signals a stale PID can kill another test.
kill_own() {
    local signal="$1" p
    shift
    for p in "$@"; do
        [ -n "$p" ] || continue
        [ "$(ps -o ppid= -p "$p" 2>/dev/null | tr -d ' ')" = "$$" ] || continue
        kill "-$signal" "$p" 2>/dev/null
        wait "$p" 2>/dev/null
    done
    return 0
}
