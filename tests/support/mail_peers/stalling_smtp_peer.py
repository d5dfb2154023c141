"""An SMTP server that stops answering: "silent" never greets, "after_mail" greets and answers
EHLO, then never answers MAIL FROM; "slow_data" answers every command of RFC 5321 up to DATA,
then reads the message 4 KiB a second through a small receive buffer and never answers its end.
JSON lines: announces {"port": N}; any request line is answered with {"connections": count,
"data_bytes": bytes of messages read so far, "closed": connections their client closed}."""
import json
import socket
import sys
import threading
import time

mode = sys.argv[1] if len(sys.argv) > 1 else "silent"
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
if mode == "slow_data":
    # Inherited by the accepted sockets: the client's bytes wait in its own buffers, not here.
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
listener.bind(("127.0.0.1", 0))
listener.listen(8)
connections = []
counts = {"data_bytes": 0, "closed": 0}
counts_lock = threading.Lock()


def slow_data(conn):
    conn.sendall(b"220 slow.test ESMTP\r\n")
    pending = b""
    while True:
        while b"\r\n" not in pending:
            chunk = conn.recv(1024)
            if not chunk:
                return
            pending += chunk
        line, pending = pending.split(b"\r\n", 1)
        verb = line[:4].upper()
        if verb in (b"EHLO", b"HELO"):
            conn.sendall(b"250-slow.test\r\n250 8BITMIME\r\n")
        elif verb == b"DATA":
            conn.sendall(b"354 go on\r\n")
            break
        elif verb == b"QUIT":
            conn.sendall(b"221 bye\r\n")
            return
        else:
            conn.sendall(b"250 ok\r\n")
    while True:
        chunk = conn.recv(4096)
        if not chunk:
            return
        with counts_lock:
            counts["data_bytes"] += len(chunk)
        time.sleep(1)


def serve(conn):
    try:
        talk(conn)
    except OSError:
        pass
    if mode == "silent":
        # Holds the connection unread until its client closes it.
        while True:
            try:
                if not conn.recv(4096):
                    break
            except OSError:
                break
    with counts_lock:
        counts["closed"] += 1


def talk(conn):
    if mode == "silent":
        return
    if mode == "slow_data":
        slow_data(conn)
        return
    conn.sendall(b"220 stall.test ESMTP\r\n")
    data = b""
    while b"\r\n" not in data:
        chunk = conn.recv(1024)
        if not chunk:
            return
        data += chunk
    conn.sendall(b"250-stall.test\r\n250 8BITMIME\r\n")
    # Reads on, answers nothing more.
    while conn.recv(1024):
        pass


def accept():
    while True:
        conn, _ = listener.accept()
        connections.append(conn)
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


threading.Thread(target=accept, daemon=True).start()
print(json.dumps({"port": listener.getsockname()[1]}), flush=True)
for line in sys.stdin:
    with counts_lock:
        print(json.dumps({"connections": len(connections), **counts}), flush=True)
