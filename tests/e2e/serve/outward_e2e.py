"""Floods of the routes anyone may call and of the routes that call out to other servers, against
`folioark serve`, measured on the running process:

- every flood runs many clients at once for a fixed number of requests each, while a provider
  stand-in on loopback accepts the server's connections and trickles one byte of an answer per
  request it reads, never finishing: the server's threads (/proc/PID/task) stay within a fixed
  number of where they were, its open files within the flood's own connections and the
  outward bound, the provider sees at most the outward bound of connections at once, every
  flood request is answered with one of its route's statuses, and another user logs in and
  reads their account meanwhile;
- once the flood's clients leave, the server lets go of every provider connection and its
  threads and open files fall back to where they were.

Verdicts are counts: threads, open files, connections seen, statuses.

Usage: outward_e2e.py /path/to/folioark
"""

import http.client
import json
import os
import socket
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import served  # noqa: E402

EXE = None
PASSWORD = "outward-admin-pass-1"
READER_PASSWORD = "outward-reader-pass-1"
# The server's outward places (src/platform/runtime/outward_places.hpp): at once for the whole
# server and for one caller, and the queue behind them.
OUTWARD_PLACES = 16
CALLER_PLACES = 4
CALLER_QUEUE = 8
# Threads the server may add under any flood: its runtime's pools are made at start, and the
# one transfer thread and a name lookup or two are all outward work may add.
THREAD_SLACK = 8
# Open files the server may add beside the flood's own connections: outward connections, the
# catalogue's readers, a cached file or two.
FILE_SLACK = 2 * OUTWARD_PLACES
# What may stay open once a flood is over: files a route opens on its first use, never the
# flood's connections.
FALLBACK_SLACK = 8
KOBO_TOKEN = "outward-e2e-kobo-token-5ecret"
CLIENTS = 48
REQUESTS_EACH = 4


class TricklingProvider:
    """A provider on loopback that reads each request, sends the head of an answer and then one
    byte of its body, and holds the connection until the server closes it. Counts connections
    open now and at most."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1024)
        self.port = self.sock.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.lock = threading.Lock()
        self.open = 0
        self.peak = 0
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.open += 1
                self.peak = max(self.peak, self.open)
                self.held.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            data = b""
            while b"\r\n\r\n" not in data:
                piece = conn.recv(65536)
                if not piece:
                    return
                data += piece
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n{")
            while conn.recv(65536):
                pass
        except OSError:
            pass
        finally:
            conn.close()
            with self.lock:
                self.open -= 1

    def now(self):
        with self.lock:
            return self.open

    def reset_peak(self):
        with self.lock:
            self.peak = self.open

    def stop(self):
        self.sock.close()
        with self.lock:
            for conn in self.held:
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


class Served(served.Instance):
    def __init__(self):
        self.provider = TricklingProvider()
        env = {"LOG_LEVEL": "warn", "ROOT_LOG_LEVEL": "warn",
               "JWT_SECRET": "outward-e2e-secret-0123456789abcdefghijklmnopqrstuvwxyz",
               # The cover search, the author search and the sign-in provider all answer from
               # the stand-in; loopback is allowed as a home network would be.
               "PRIVATE_FETCH_NETWORKS": "127.0.0.0/8",
               "KOBO_STORE_API_URL": self.provider.url + "/store/",
               "KOBO_READING_SERVICES_URL": self.provider.url + "/rs"}
        # Every provider answers from the stand-in: no request leaves the machine.
        for name in ("google_books", "ranobedb", "ranobedb_images", "douban", "douban_search", "douban_book",
                     "lubimyczytac", "duckduckgo", "audnexus", "audible", "comicvine", "amazon", "hardcover",
                     "hardcover_website", "goodreads", "goodreads_graphql"):
            env[f"FOLIOARK__METADATA__ENDPOINTS__{name.upper()}"] = self.provider.url
        super().__init__(EXE, "folioark-outward-", env)

    def start(self):
        books = os.path.join(self.tmp, "books")
        os.makedirs(books)
        served.make_epub(os.path.join(books, "one.epub"), "Outward Book", "Ann Author")
        self.cli("db", "migrate")
        self.add_admin_and_library(PASSWORD, path="/books")
        self.cli("import", books, "--library", "1")
        self.cli("user", "add", "reader", "--password", READER_PASSWORD)
        self.sql("UPDATE user_permissions SET permission_edit_metadata = 1, permission_sync_kobo = 1")
        self.sql("INSERT INTO kobo_user_settings (user_id, token, two_way_progress_sync) "
                 "SELECT id, ?, 0 FROM users WHERE username = 'reader'", (KOBO_TOKEN,))
        self.sql("INSERT INTO app_settings (category, name, val) VALUES ('kobo_conversion', 'forward_to_kobo_store', 'true') "
                 "ON CONFLICT(category, name) DO UPDATE SET val = excluded.val")
        self.sql("INSERT INTO user_library_mapping (user_id, library_id) SELECT id, 1 FROM users WHERE username = 'reader'")
        (self.book_id,), = self.sql("SELECT id FROM book")
        (self.author_id,), = self.sql("SELECT id FROM author")
        self.serve()
        self.admin = self.login("admin", PASSWORD)
        self.reader = self.login("reader", READER_PASSWORD)

    def threads(self):
        return len(os.listdir(f"/proc/{self.server.pid}/task"))

    def open_files(self):
        return len(os.listdir(f"/proc/{self.server.pid}/fd"))

    def provider_connections(self):
        """The server's own TCP sockets towards the provider, as the kernel has them: the
        server's count, not the provider's, which learns of a close only later."""
        inodes = set()
        fd_dir = f"/proc/{self.server.pid}/fd"
        for fd in os.listdir(fd_dir):
            try:
                target = os.readlink(os.path.join(fd_dir, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
        port = f"{self.provider.port:04X}"
        count = 0
        with open(f"/proc/{self.server.pid}/net/tcp") as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[2].endswith(":" + port) and fields[9] in inodes:
                    count += 1
        return count

    def stop(self):
        self.close()
        self.provider.stop()


SERVED = None


def setUpModule():
    global SERVED
    SERVED = Served()
    try:
        SERVED.start()
    except BaseException:
        SERVED.stop()
        raise


def tearDownModule():
    if SERVED:
        SERVED.stop()


class Flood:
    """CLIENTS clients, each sending REQUESTS_EACH requests one after another on connections
    of its own, a request given up by its client after `patience` seconds (the client closes
    its connection: a client that leaves). Collects the statuses ("gone" for a request its
    client gave up on)."""

    def __init__(self, s, method, path, body, token, patience, each=REQUESTS_EACH):
        self.s, self.method, self.path, self.body, self.token, self.patience = s, method, path, body, token, patience
        self.each = each
        self.statuses = []
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self._client, daemon=True) for _ in range(CLIENTS)]

    def _client(self):
        for _ in range(self.each):
            headers = {"Content-Type": "application/json"}
            if self.token:
                headers["Authorization"] = "Bearer " + self.token
            conn = http.client.HTTPConnection("127.0.0.1", self.s.port, timeout=self.patience)
            try:
                conn.request(self.method, self.path, body=self.body, headers=headers)
                status = conn.getresponse().status
            except (socket.timeout, TimeoutError):
                status = "gone"
            except OSError as e:
                status = f"error {e}"
            finally:
                conn.close()
            with self.lock:
                self.statuses.append(status)

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def wait(self):
        for t in self.threads:
            t.join(timeout=600)

    def __exit__(self, *exc):
        self.wait()


def other_user_is_answered(s):
    """Another user's account and a page of their books, each answered 200 within a bound that
    does not depend on the machine's speed: ten seconds against the milliseconds they take. (Not
    a login: the floods of failing logins come from the same loopback address, which the login
    limiter rightly locks.)"""
    try:
        for path in ("/api/v1/users/me", "/api/v1/books?page=0&size=20"):
            conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=10)
            conn.request("GET", path, headers={"Authorization": "Bearer " + s.admin})
            status = conn.getresponse().status
            conn.close()
            if status != 200:
                return f"{path} {status}"
        return "answered"
    except OSError as e:
        return f"no answer: {e}"


class Outward(unittest.TestCase):
    def test_floods_stay_bounded_and_fall_back_once_the_clients_leave(self):
        s = SERVED
        book, author = s.book_id, s.author_id
        anyone = None
        # A clear answer: anything but a server fault, or 503 for a server that says it is busy.
        CLEAR = set(range(200, 500)) | {503}
        state_body = json.dumps({"code": "c", "codeVerifier": "v", "redirectUri": "http://127.0.0.1/cb",
                                 "nonce": "n", "state": "no-such-state"})
        # (why, method, path, body, token, statuses a flood request may get, whether it calls out)
        rows = [
            ("sign-in states, OpenID off: nothing kept", "GET", "/api/v1/auth/oidc/state", None, anyone, {400}, False),
            ("sign-in states by POST", "POST", "/api/v1/auth/oidc/state", None, anyone, {400}, False),
            ("an OpenID callback of a state never given", "POST", "/api/v1/auth/oidc/callback", state_body, anyone,
             {400, 429, 503}, False),
            ("password logins that fail", "POST", "/api/v1/auth/login",
             json.dumps({"username": "nobody", "password": "wrong-password"}), anyone, {401, 429}, False),
            ("token refreshes without a token", "POST", "/api/v1/auth/refresh", "{}", anyone, CLEAR, False),
            ("public settings", "GET", "/api/v1/public-settings", None, anyone, {200}, False),
            ("the setup status", "GET", "/api/v1/setup/status", None, anyone, {200, 404}, False),
            ("the health check", "GET", "/api/v1/healthcheck", None, anyone, {200}, False),
            ("the readiness check", "GET", "/api/v1/health/ready", None, anyone, {200}, False),
            ("the icon list", "GET", "/api/v1/icons", None, anyone, {200}, False),
            ("the OPDS search description", "GET", "/api/v1/opds/search.opds", None, anyone, CLEAR, False),
            ("a second first administrator", "POST", "/api/v1/setup",
             json.dumps({"username": "x", "password": "long-enough-password", "name": "x", "email": "x@x.example"}),
             anyone, CLEAR, False),
            ("remote logins without a trusted proxy", "GET", "/api/v1/auth/remote", None, anyone, CLEAR, False),
            ("logouts without a token", "POST", "/api/v1/auth/logout", "{}", anyone, CLEAR, False),
            ("OpenID redirects of a state never given", "GET",
             "/api/v1/auth/oidc/redirect?code=c&state=s&app_redirect_uri=x", None, anyone, CLEAR, False),
            ("mobile OpenID callbacks", "POST", "/api/v1/auth/mobile/oidc/callback", state_body, anyone, CLEAR, False),
            ("back-channel logouts of no token", "POST", "/api/v1/auth/oidc/backchannel-logout", "logout_token=x",
             anyone, CLEAR, False),
            ("KOReader account creation", "POST", "/api/koreader/users/create",
             json.dumps({"username": "x", "password": "y"}), anyone, {400, 401, 402, 403, 404, 429}, False),
            ("cover searches of one reader", "POST", f"/api/v1/books/{book}/metadata/covers",
             json.dumps({"title": "Outward Book"}), "reader", {200, 429, 503, "gone"}, True),
            ("author photo searches of one reader", "GET", f"/api/v1/authors/{author}/search-photos?q=Ann",
             None, "reader", {200, 400, 429, 502, 503, "gone"}, True),
            ("metadata searches of one reader", "POST", f"/api/v1/books/{book}/metadata/prospective",
             json.dumps({"title": "Outward Book", "providers": ["Google"]}), "reader",
             {200, 400, 429, 503, "gone"}, True),
            ("a Kobo's store calls, forwarded", "GET", f"/api/kobo/{KOBO_TOKEN}/v1/deals", None, anyone,
             {200, 429, 503, "gone"}, True),
        ]
        for why, method, path, body, who, allowed, calls_out in rows:
            with self.subTest(why):
                token = s.reader if who == "reader" else None
                # One request of each client first: the pools that open on demand (the catalogue's
                # readers, say) are open before the counts are taken.
                with Flood(s, method, path, body, token, patience=3 if calls_out else 30, each=1):
                    pass
                self.assertTrue(served.eventually(lambda: s.provider.now() == 0), "the provider's connections from before")
                threads_before, files_before = s.threads(), s.open_files()
                s.provider.reset_peak()
                most_threads = most_files = most_outward = 0
                others = []
                with Flood(s, method, path, body, token, patience=3 if calls_out else 30) as flood:
                    while any(t.is_alive() for t in flood.threads):
                        most_threads = max(most_threads, s.threads())
                        most_files = max(most_files, s.open_files())
                        most_outward = max(most_outward, s.provider_connections())
                        if len(others) < 3:
                            others.append(other_user_is_answered(s))
                        time.sleep(0.05)
                    flood.wait()
                print(why, sorted(set(flood.statuses), key=str), "threads", threads_before, most_threads, "files",
                      files_before, most_files, "provider", most_outward, s.provider.peak, file=sys.stderr)
                self.assertEqual(others, ["answered"] * len(others), why)
                self.assertLessEqual(most_threads, threads_before + THREAD_SLACK, why)
                # The flood's own connections, and the outward ones on top.
                self.assertLessEqual(most_files, files_before + CLIENTS + FILE_SLACK, why)
                self.assertLessEqual(most_outward, CALLER_PLACES if calls_out else 0, why)
                self.assertEqual(len(flood.statuses), CLIENTS * REQUESTS_EACH, why)
                self.assertLessEqual(set(flood.statuses), allowed, why)
                if calls_out:
                    # Past the reader's places and queue, the answer came at once.
                    self.assertIn(429, flood.statuses, why)
                # Once the clients are gone, the server holds nothing of theirs.
                self.assertTrue(served.eventually(lambda: s.provider.now() == 0), why + ": provider connections left open")
                self.assertTrue(served.eventually(lambda: s.threads() <= threads_before + 1), why + f": threads {s.threads()}")
                self.assertTrue(served.eventually(lambda: s.open_files() <= files_before + FALLBACK_SLACK),
                                why + f": files {s.open_files()}")


def main():
    global EXE
    EXE = sys.argv.pop(1)
    unittest.main()


if __name__ == "__main__":
    main()
