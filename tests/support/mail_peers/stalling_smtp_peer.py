"""An SMTP server that stops answering: "silent" never greets, "after_mail" greets and answers
EHLO, then never answers MAIL FROM. JSON lines: announces {"port": N}; any request line is
answered with {"connections": count}."""
import json
import socket
import sys
import threading

mode = sys.argv[1] if len(sys.argv) > 1 else "silent"
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(8)
connections = []


def serve(conn):
    if mode == "silent":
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
    print(json.dumps({"connections": len(connections)}), flush=True)
