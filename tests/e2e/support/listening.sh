# Sourced by the shell tests that start `folioark serve --port 0`, so that the server chooses its
# own port and no other program can take it first. listening_port PID [SECONDS] prints the port
# the process (or a child of it) listens on, once it does; it fails, saying why on standard
# error, when the process ends first or does not listen within SECONDS (default 60).
listening_port() { python3 "$(dirname "${BASH_SOURCE[0]}")/listening.py" "$@"; }
