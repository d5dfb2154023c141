"""Kobo reading state, annotations, reading services and store calls of a served instance.

The client below sends what a Kobo e-reader sends once pointed at the server: its calls under
"/api/kobo/{token}/v1" with the x-kobo-deviceid header, and its reading-services calls at the
site root, which carry no token. A loopback stub stands in for both vendor services (store and
reading services): nothing reaches the vendor.

The books are imported by `folioark import`: highlights.epub (tests/service/kobo/fixtures,
zipped by its script) into the reader's library, and a pandoc EPUB into a library the reader
cannot see.
"""

import hashlib
import http.client
import json
import uuid
import os
import shutil
import socket
import sys
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import served  # noqa: E402

ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
FIXTURE = os.path.join(ROOT, "tests", "service", "kobo", "fixtures", "highlights.epub")
EXE = None
TOKEN = "kobo-token-0123456789abcdef"
DEVICE = "N418-device-7f3a"


class KoboClient:
    """The e-reader's side: tokened store calls and bare reading-services calls."""

    def __init__(self, port, token=TOKEN, device=DEVICE, source=None):
        self.port = port
        self.token = token
        self.device = device
        # Another loopback address to send from: another client to the server.
        self.source = (source, 0) if source else None

    def raw(self, method, path, body=None, headers=None, content_type="application/json"):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30, source_address=self.source)
        sent = {"User-Agent": "Kobo Touch 4.38", "x-kobo-deviceid": self.device}
        if body is not None:
            sent["Content-Type"] = content_type
        sent.update(headers or {})
        data = body if isinstance(body, (bytes, type(None))) else body.encode()
        conn.request(method, path, body=data, headers=sent)
        resp = conn.getresponse()
        raw = resp.read()
        conn.close()
        return resp.status, resp, raw

    def store(self, method, path, body=None, headers=None):
        data = None if body is None else (body if isinstance(body, str) else json.dumps(body))
        return self.raw(method, f"/api/kobo/{self.token}/v1{path}", data, headers)

    def get_state(self, book):
        status, _, raw = self.store("GET", f"/library/{book}/state")
        return status, json.loads(raw) if raw else None

    def put_state(self, book, states):
        status, _, raw = self.store("PUT", f"/library/{book}/state", {"ReadingStates": states})
        return status, json.loads(raw) if raw else None


# An answer that closes the connection unanswered: the vendor out of reach, as the server meets it.
UNREACHABLE = (None, None, None)


class VendorStub:
    """Both vendor services on loopback: records every request, answers what a test set
    (UNREACHABLE: the connection closed without an answer)."""

    def __init__(self, host="127.0.0.1"):
        self.requests = []
        self.answers = {}
        stub = self

        class Handler(BaseHTTPRequestHandler):
            def handle_any(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length) if length else b""
                stub.requests.append({"method": self.command, "path": self.path,
                                      "headers": [(k.lower(), v) for k, v in self.headers.items()], "body": body})
                path = self.path.split("?")[0]
                status, headers, answer = stub.answers.get(path, (200, {}, b'{"from":"vendor"}'))
                if status is None:
                    self.close_connection = True
                    self.connection.shutdown(socket.SHUT_RDWR)
                    return
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = handle_any

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer((host, 0), Handler)
        self.url = f"http://{host}:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def take(self):
        out, self.requests = self.requests, []
        return out

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Served(served.Instance):
    def __init__(self):
        self.vendor = VendorStub()
        # A service of the server's own network, which no redirect of the vendor may reach.
        self.inside = VendorStub("127.0.0.2")
        super().__init__(EXE, "folioark-kobo-state-", {
            "LOG_LEVEL": "warn", "ROOT_LOG_LEVEL": "warn",
            "JWT_SECRET": "kobo-state-e2e-secret-0123456789abcdefghijklmnopqrstuvwxyz",
            # The vendor is never reached from a test.
            "KOBO_STORE_API_URL": self.vendor.url + "/store/",
            "KOBO_READING_SERVICES_URL": self.vendor.url + "/rs",
            # The vendor's address passes the address policy (it plays the public service), so
            # its redirects back to itself are followed; 127.0.0.2 stays internal.
            "PRIVATE_FETCH_NETWORKS": "127.0.0.1",
            "FOLIOARK__METADATA__ENDPOINTS__HARDCOVER": self.vendor.url + "/hardcover"})

    def forwarding(self, on):
        self.sql("INSERT INTO app_settings (category, name, val) VALUES ('kobo_conversion', 'forward_to_kobo_store', ?) "
                 "ON CONFLICT(category, name) DO UPDATE SET val = excluded.val", ("true" if on else "false",))

    def start(self):
        mine = os.path.join(self.tmp, "mine")
        others = os.path.join(self.tmp, "others")
        os.makedirs(mine)
        os.makedirs(others)
        shutil.copy(FIXTURE, os.path.join(mine, "Marked Passages.epub"))
        served.pandoc_epub(self.tmp, os.path.join(others, "other.epub"), "Somebody Else's Book", "Noor Vale", "Not yours.")

        self.cli("db", "migrate")
        self.sql("INSERT INTO library (id, name, icon) VALUES (1, 'Mine', 'book'), (2, 'Others', 'book')")
        self.sql("INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/mine'), (2, 2, '/others')")
        self.cli("import", mine, "--library", "1")
        self.cli("import", others, "--library", "2")
        self.cli("user", "add", "reader", "--password", "reader-pass-1")
        self.sql("UPDATE user_permissions SET permission_sync_kobo = 1")
        (self.user_id,), = self.sql("SELECT id FROM users WHERE username = 'reader'")
        self.sql("INSERT INTO user_library_mapping (user_id, library_id) VALUES (?, 1)", (self.user_id,))
        self.sql("INSERT INTO kobo_user_settings (user_id, token, two_way_progress_sync) VALUES (?, ?, 0)",
                 (self.user_id, TOKEN))
        (self.book_id, self.file_id, self.hash), = self.sql(
            "SELECT bf.book_id, bf.id, bf.current_hash FROM book_file bf JOIN book_metadata bm ON bm.book_id = bf.book_id "
            "WHERE bm.title = 'Marked Passages'")
        (self.other_book_id,), = self.sql("SELECT id FROM book WHERE library_id = 2")
        self.forwarding(False)

        self.serve()

    def stop(self):
        self.close()
        self.vendor.stop()
        self.inside.stop()


SERVED = None


def setUpModule():
    global SERVED
    served.require_tools("pandoc")
    SERVED = served.started(Served())


def tearDownModule():
    if SERVED:
        SERVED.stop()


SPAN_MAP = [
    {"sourceHref": "OEBPS/Text/ch1.xhtml", "normalizedHref": "OEBPS/Text/ch1.xhtml", "spineIndex": 0,
     "globalStartProgress": 0.0, "globalEndProgress": 0.2, "spans": [{"id": "kobo.1.1", "progression": 0.0}]},
    {"sourceHref": "OEBPS/Text/ch2.xhtml", "normalizedHref": "OEBPS/Text/ch2.xhtml", "spineIndex": 1,
     "globalStartProgress": 0.2, "globalEndProgress": 1.0,
     "spans": [{"id": "kobo.2.1", "progression": 0.0}, {"id": "kobo.2.9", "progression": 0.9}]},
]


class ReadingState(unittest.TestCase):
    def setUp(self):
        self.client = KoboClient(SERVED.port)
        SERVED.forwarding(False)
        SERVED.sql("UPDATE kobo_user_settings SET two_way_progress_sync = 0")
        SERVED.sql("DELETE FROM kobo_reading_state")
        SERVED.sql("DELETE FROM user_book_progress")
        SERVED.sql("DELETE FROM user_book_file_progress")
        SERVED.sql("DELETE FROM reading_sessions")
        SERVED.sql("DELETE FROM kobo_span_map")

    def state(self, book, percent, when, minutes=None, status=None, location=True):
        bookmark = {"LastModified": when, "ProgressPercent": percent, "ContentSourceProgressPercent": 10}
        if location:
            bookmark["Location"] = {"Value": "kobo.2.1", "Type": "KoboSpan", "Source": "OEBPS/Text/ch2.xhtml"}
        out = {"EntitlementId": str(book), "CurrentBookmark": bookmark}
        if minutes is not None:
            out["Statistics"] = {"LastModified": when, "SpentReadingMinutes": minutes}
        if status is not None:
            out["StatusInfo"] = {"LastModified": when, "Status": status}
        return out

    def put_the_book_on_a_kobo_shelf(self):
        # Only the books on the user's Kobo shelf are synced.
        (shelf,), = SERVED.sql("INSERT INTO shelf (user_id, name, icon) VALUES (?, 'Kobo', 'book') RETURNING id",
                               (SERVED.user_id,))
        self.addCleanup(SERVED.sql, "DELETE FROM shelf WHERE id = ?", (shelf,))
        self.addCleanup(SERVED.sql, "DELETE FROM book_shelf_mapping WHERE shelf_id = ?", (shelf,))
        SERVED.sql("INSERT INTO book_shelf_mapping (book_id, shelf_id) VALUES (?, ?)", (SERVED.book_id, shelf))

    def sync_all_pages(self):
        """The items of one whole library sync, page after page, from a device without a token."""
        items, token = [], None
        for _ in range(20):
            headers = {"x-kobo-synctoken": token} if token else {}
            status, resp, raw = self.client.store("GET", "/library/sync", headers=headers)
            self.assertEqual(status, 200, raw)
            items.extend(json.loads(raw))
            token = resp.getheader("x-kobo-synctoken")
            if resp.getheader("x-kobo-sync") != "continue":
                return items
        self.fail("the sync did not end within 20 pages")

    def test_put_then_get_returns_the_stored_state_in_the_devices_order(self):
        status, answer = self.client.put_state(SERVED.book_id, [self.state(SERVED.book_id, 40, "2024-05-01T10:00:00Z", 30)])
        self.assertEqual(status, 200)
        self.assertEqual(answer, {"RequestResult": "Success", "UpdateResults": [
            {"EntitlementId": str(SERVED.book_id), "CurrentBookmarkResult": {"Result": "Success"},
             "StatisticsResult": {"Result": "Success"}, "StatusInfoResult": {"Result": "Success"}}]})
        status, states = self.client.get_state(SERVED.book_id)
        self.assertEqual(status, 200)
        self.assertEqual(len(states), 1)
        got = states[0]
        self.assertEqual(list(got), ["EntitlementId", "Created", "LastModified", "PriorityTimestamp", "Statistics",
                                     "CurrentBookmark"])
        self.assertEqual(got["CurrentBookmark"]["ProgressPercent"], 40)
        self.assertEqual(got["CurrentBookmark"]["Location"]["Value"], "kobo.2.1")
        self.assertEqual(got["PriorityTimestamp"], "2024-05-01T10:00:00Z")
        # Database form, not the device's.
        self.assertRegex(got["Created"], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
        # Applied to the book: the Kobo position, READING from the default thresholds, a session.
        row = SERVED.sql("SELECT kobo_progress_percent, kobo_location, kobo_progress_received_time, read_status, "
                         "epub_progress_percent FROM user_book_progress WHERE book_id = ?", (SERVED.book_id,))
        self.assertEqual(row, [(40.0, "kobo.2.1", "2024-05-01 10:00:00", "READING", None)])
        self.assertEqual(SERVED.sql("SELECT duration_seconds, duration_formatted FROM reading_sessions"), [(1800, "30m 0s")])
        # An older bookmark does not replace the stored one, a newer one does.
        self.client.put_state(SERVED.book_id, [self.state(SERVED.book_id, 20, "2024-04-01T10:00:00Z")])
        self.assertEqual(self.client.get_state(SERVED.book_id)[1][0]["CurrentBookmark"]["ProgressPercent"], 40)
        self.client.put_state(SERVED.book_id, [self.state(SERVED.book_id, 60, "2024-05-02T10:00:00Z", status="Finished")])
        got = self.client.get_state(SERVED.book_id)[1][0]
        self.assertEqual(got["CurrentBookmark"]["ProgressPercent"], 60)
        self.assertEqual(got["StatusInfo"]["Status"], "Finished")
        self.assertEqual(SERVED.sql("SELECT read_status FROM user_book_progress WHERE book_id = ?", (SERVED.book_id,)),
                         [("READ",)])

    def test_the_reading_speed_of_a_session_is_in_per_cent_a_minute(self):
        # From nothing to 30 % in five minutes of reading: 6 % a minute.
        status, _ = self.client.put_state(SERVED.book_id, [self.state(SERVED.book_id, 30, "2024-05-01T10:00:00Z", 5)])
        self.assertEqual(status, 200)
        self.assertEqual(SERVED.sql("SELECT duration_seconds, start_progress, end_progress FROM reading_sessions"),
                         [(300, 0.0, 30.0)])
        status, speed = SERVED.api("GET", "/api/v1/user-stats/speed?year=2024",
                                   token=SERVED.login("reader", "reader-pass-1"))
        self.assertEqual(status, 200, speed)
        self.assertEqual(speed, [{"date": "2024-05-01", "avgProgressPerMinute": 6.0, "totalSessions": 1}])

    def test_two_way_sync_copies_the_device_position_and_returns_a_newer_web_position_as_a_span(self):
        SERVED.sql("UPDATE kobo_user_settings SET two_way_progress_sync = 1")
        self.client.put_state(SERVED.book_id, [self.state(SERVED.book_id, 30, "2024-05-01T10:00:00Z")])
        row = SERVED.sql("SELECT epub_progress_percent, epub_progress_href, last_read_time FROM user_book_progress "
                         "WHERE book_id = ?", (SERVED.book_id,))
        self.assertEqual(row, [(30.0, "OEBPS/Text/ch2.xhtml", "2024-05-01 10:00:00")])
        # A report older than the web reader's own last read is kept as the Kobo position only.
        SERVED.sql("UPDATE user_book_file_progress SET last_read_time = '2024-07-01 00:00:00'")
        self.client.put_state(SERVED.book_id, [self.state(SERVED.book_id, 50, "2024-06-15T10:00:00Z")])
        row = SERVED.sql("SELECT kobo_progress_percent, epub_progress_percent, last_read_time FROM user_book_progress "
                         "WHERE book_id = ?", (SERVED.book_id,))
        self.assertEqual(row, [(50.0, 30.0, "2024-05-01 10:00:00")])
        # The web reader moves on later, to the third paragraph of chapter two.
        SERVED.sql("INSERT INTO kobo_span_map (book_file_id, file_hash, span_map_json) VALUES (?, ?, ?)",
                   (SERVED.file_id, SERVED.hash, json.dumps({"chapters": SPAN_MAP})))
        SERVED.sql("UPDATE user_book_progress SET epub_progress_percent = 95, epub_progress = ?, "
                   "epub_progress_href = NULL, last_read_time = '2024-08-01 09:00:00' WHERE book_id = ?",
                   ("epubcfi(/6/4!/4/8/1:3)", SERVED.book_id))
        SERVED.sql("DELETE FROM user_book_file_progress")
        got = self.client.get_state(SERVED.book_id)[1][0]
        bookmark = got["CurrentBookmark"]
        self.assertEqual(bookmark["ProgressPercent"], 95)
        self.assertEqual(bookmark["LastModified"], "2024-08-01T09:00:00.0000000Z")
        self.assertEqual(bookmark["Location"], {"Value": "kobo.2.9", "Type": "KoboSpan", "Source": "OEBPS/Text/ch2.xhtml"})
        # With two-way sync off the device's own report comes back.
        SERVED.sql("UPDATE kobo_user_settings SET two_way_progress_sync = 0")
        bookmark = self.client.get_state(SERVED.book_id)[1][0]["CurrentBookmark"]
        self.assertEqual(bookmark["ProgressPercent"], 50)
        self.assertEqual(bookmark["Location"]["Value"], "kobo.2.1")
        # A span map of an older file version is not used.
        SERVED.sql("UPDATE kobo_user_settings SET two_way_progress_sync = 1")
        SERVED.sql("UPDATE kobo_span_map SET file_hash = 'stale'")
        self.assertNotIn("Location", self.client.get_state(SERVED.book_id)[1][0]["CurrentBookmark"])

    def test_a_library_sync_sends_the_newer_web_position_as_a_span(self):
        SERVED.sql("UPDATE kobo_user_settings SET two_way_progress_sync = 1")
        SERVED.sql("INSERT INTO kobo_span_map (book_file_id, file_hash, span_map_json) VALUES (?, ?, ?)",
                   (SERVED.file_id, SERVED.hash, json.dumps({"chapters": SPAN_MAP})))
        SERVED.sql("INSERT INTO user_book_progress (user_id, book_id, kobo_progress_percent, kobo_progress_received_time, "
                   "kobo_location, kobo_location_type, kobo_location_source, epub_progress_percent, epub_progress, "
                   "last_read_time, read_status) VALUES (?, ?, 20, '2024-05-01 10:00:00', 'kobo.1.1', 'KoboSpan', "
                   "'OEBPS/Text/ch1.xhtml', 95, 'epubcfi(/6/4!/4/8/1:3)', '2024-08-01 09:00:00', 'READING')",
                   (SERVED.user_id, SERVED.book_id))
        self.put_the_book_on_a_kobo_shelf()
        states, changed = [], []
        for item in self.sync_all_pages():
            for kind, body in item.items():
                state = body.get("ReadingState")
                if state and state["EntitlementId"] == str(SERVED.book_id):
                    states.append(state)
                    if kind == "ChangedReadingState":
                        changed.append(state)
        self.assertTrue(changed, states)
        for state in states:
            bookmark = state["CurrentBookmark"]
            self.assertEqual(bookmark["ProgressPercent"], 95)
            self.assertEqual(bookmark["LastModified"], "2024-08-01T09:00:00.0000000Z")
            self.assertEqual(bookmark["Location"],
                             {"Value": "kobo.2.9", "Type": "KoboSpan", "Source": "OEBPS/Text/ch2.xhtml"})

    def test_a_new_book_in_a_sync_carries_the_span_the_web_cfi_names_as_the_state_route_does(self):
        SERVED.sql("UPDATE kobo_user_settings SET two_way_progress_sync = 1")
        # Stored the way the Kobo download stores it: an object holding the chapters.
        SERVED.sql("INSERT INTO kobo_span_map (book_file_id, file_hash, span_map_json) VALUES (?, ?, ?)",
                   (SERVED.file_id, SERVED.hash, json.dumps({"chapters": SPAN_MAP})))
        # The book percentage alone falls at the start of chapter two (kobo.2.1); the web reader's
        # newer CFI names the last paragraph of that chapter.
        SERVED.sql("INSERT INTO user_book_progress (user_id, book_id, kobo_progress_percent, kobo_progress_received_time, "
                   "epub_progress_percent, epub_progress, last_read_time, read_status) VALUES (?, ?, 20, "
                   "'2024-05-01 10:00:00', 25, 'epubcfi(/6/4!/4/8/1:3)', '2024-08-01 09:00:00', 'READING')",
                   (SERVED.user_id, SERVED.book_id))
        self.put_the_book_on_a_kobo_shelf()

        status, states = self.client.get_state(SERVED.book_id)
        self.assertEqual(status, 200)
        expected = states[0]["CurrentBookmark"]
        self.assertEqual(expected["Location"], {"Value": "kobo.2.9", "Type": "KoboSpan", "Source": "OEBPS/Text/ch2.xhtml"})
        self.assertEqual(expected["ProgressPercent"], 25)

        items = self.sync_all_pages()
        new_states = [item["NewEntitlement"]["ReadingState"] for item in items
                      if item.get("NewEntitlement", {}).get("BookEntitlement", {}).get("Id") == str(SERVED.book_id)]
        self.assertEqual(len(new_states), 1, items)
        self.assertEqual(new_states[0]["CurrentBookmark"], expected)

    def test_a_state_built_from_progress_when_none_was_stored(self):
        self.assertEqual(self.client.get_state(SERVED.book_id), (200, []))
        SERVED.sql("INSERT INTO user_book_progress (user_id, book_id, kobo_progress_percent, kobo_progress_received_time, "
                   "read_status) VALUES (?, ?, 42.5, '2024-05-01 08:30:00', 'READING')", (SERVED.user_id, SERVED.book_id))
        got = self.client.get_state("+%d" % SERVED.book_id)[1]
        self.assertEqual(got, [{"EntitlementId": "+%d" % SERVED.book_id, "Created": "2024-05-01T08:30:00.0000000Z",
                                "LastModified": "2024-05-01T08:30:00.0000000Z",
                                "PriorityTimestamp": "2024-05-01T08:30:00.0000000Z",
                                "StatusInfo": {"LastModified": "2024-05-01T08:30:00.0000000Z", "Status": "Reading",
                                               "TimesStartedReading": 1},
                                "CurrentBookmark": {"LastModified": "2024-05-01T08:30:00.0000000Z",
                                                    "ProgressPercent": 43}}])
        self.assertEqual(self.client.get_state("7%20x"), (200, []))

    def test_the_strict_reader_refuses_bad_bodies_whole(self):
        def body(bookmark=None, status=None):
            s = {"EntitlementId": str(SERVED.book_id)}
            if bookmark is not None:
                s["CurrentBookmark"] = bookmark
            if status is not None:
                s["StatusInfo"] = status
            return json.dumps({"ReadingStates": [s]})
        cases = [
            ("37.0", body({"ProgressPercent": 37.0}), 422),
            ("1e2", body({"ProgressPercent": 1e2}).replace("100.0", "1e2"), 422),
            ("a percentage above 100", body({"ProgressPercent": 101}), 400),
            ("a percentage below 0", body({"ContentSourceProgressPercent": -1}), 400),
            ("beyond 32 bits", body(status={"TimesStartedReading": 2147483648}), 422),
            ("largest 32-bit", body(status={"TimesStartedReading": 2147483647}), 200),
            ("duplicate key", '{"ReadingStates":[{"EntitlementId":"1","EntitlementId":"2"}]}', 422),
            ("no ReadingStates", "{}", 422),
            ("not JSON", "{", 400),
            ("positional array form", json.dumps([[[str(SERVED.book_id), None, None, None, None, None,
                                                     [None, 12, None, None]]]]), 200),
        ]
        for why, text, expected in cases:
            status, _, raw = self.client.store("PUT", f"/library/{SERVED.book_id}/state", text)
            self.assertEqual(status, expected, (why, raw))
        # Nothing of a refused body was stored; the accepted positional one was.
        rows = SERVED.sql("SELECT current_bookmark_json FROM kobo_reading_state")
        self.assertEqual(rows, [('{"ProgressPercent":12}',)])
        status, _, _ = self.client.raw("PUT", f"/api/kobo/{TOKEN}/v1/library/1/state", '{"ReadingStates":[]}',
                                       content_type="text/plain")
        self.assertEqual(status, 415)

    def test_books_the_user_may_not_see_store_nothing_and_answer_as_unknown_books(self):
        answers = {}
        for book in (SERVED.other_book_id, 999999):
            status, answer = self.client.put_state(book, [self.state("same-id", 50, "2024-05-01T10:00:00Z", 20)])
            answers[book] = (status, answer)
            self.assertEqual((status, answer["RequestResult"]), (200, "Success"), book)
            self.assertEqual(self.client.get_state(book), (200, []), book)
        self.assertEqual(answers[SERVED.other_book_id], answers[999999], "a hidden book reads as an unknown one")
        self.assertEqual(SERVED.sql("SELECT COUNT(*) FROM kobo_reading_state"), [(0,)])
        self.assertEqual(SERVED.sql("SELECT COUNT(*) FROM user_book_progress"), [(0,)])
        self.assertEqual(SERVED.sql("SELECT COUNT(*) FROM reading_sessions"), [(0,)])
        # A state stored before the book was hidden is not handed back either.
        SERVED.sql("INSERT INTO kobo_reading_state (user_id, entitlement_id, created, last_modified) "
                   "VALUES (?, ?, datetime('now'), datetime('now'))", (SERVED.user_id, str(SERVED.other_book_id)))
        self.assertEqual(self.client.get_state(SERVED.other_book_id), (200, []))
        SERVED.sql("DELETE FROM kobo_reading_state")
        # A store entitlement is kept, and applied to nothing.
        status, _ = self.client.put_state("a1b2-c3d4", [self.state("a1b2-c3d4", 5, "2024-05-01T10:00:00Z")])
        self.assertEqual(status, 200)
        self.assertEqual(SERVED.sql("SELECT COUNT(*) FROM kobo_reading_state"), [(1,)])
        self.assertEqual(SERVED.sql("SELECT COUNT(*) FROM user_book_progress"), [(0,)])

    def test_a_wrong_token_is_refused(self):
        status, _, _ = KoboClient(SERVED.port, token="not-a-token").store("GET", f"/library/{SERVED.book_id}/state")
        self.assertEqual(status, 401)


class ReportBounds(unittest.TestCase):
    """What a device's report may keep: each text of a bookmark as the web reader's positions, a
    bounded number of states under ids that are no book here, and one session while reading goes
    on. A refused report keeps nothing of itself."""

    def setUp(self):
        self.client = KoboClient(SERVED.port)
        SERVED.forwarding(False)
        SERVED.sql("DELETE FROM kobo_reading_state")
        SERVED.sql("DELETE FROM user_book_progress")
        SERVED.sql("DELETE FROM reading_sessions")

    def state(self, entitlement, when, percent=40, value="kobo.2.1", source="OEBPS/Text/ch2.xhtml", minutes=None):
        out = {"EntitlementId": str(entitlement), "CurrentBookmark": {
            "LastModified": when, "ProgressPercent": percent,
            "Location": {"Value": value, "Type": "KoboSpan", "Source": source}}}
        if minutes is not None:
            out["Statistics"] = {"LastModified": when, "SpentReadingMinutes": minutes}
        return out

    def test_a_location_past_64_kib_is_refused_and_keeps_nothing(self):
        for field in ("value", "source"):
            for entitlement in (SERVED.book_id, str(uuid.uuid4())):
                edge = self.state(entitlement, "2024-05-01T10:00:00Z", **{field: "x" * 65536})
                status, _ = self.client.put_state(entitlement, [edge])
                self.assertEqual(status, 200, (field, entitlement))
                past = self.state(entitlement, "2024-05-01T11:00:00Z", percent=50, **{field: "y" * 65537})
                status, _, raw = self.client.store("PUT", f"/library/{entitlement}/state", {"ReadingStates": [past]})
                self.assertEqual(status, 400, raw)
                self.assertIn(b"must be at most 65536 bytes", raw)
                # The state kept is the one at the bound.
                (bookmark,), = SERVED.sql("SELECT current_bookmark_json FROM kobo_reading_state WHERE entitlement_id = ?",
                                          (str(entitlement),))
                self.assertIn('"ProgressPercent":40', bookmark)
        self.assertEqual(SERVED.sql("SELECT kobo_progress_percent FROM user_book_progress"), [(40.0,)])
        # A body past its bound is refused before it is read.
        status, _, _ = self.client.store("PUT", f"/library/{SERVED.book_id}/state",
                                         {"ReadingStates": [self.state(SERVED.book_id, "2024-05-02T10:00:00Z")],
                                          "Padding": "z" * (1024 * 1024)})
        self.assertEqual(status, 413)

    def test_states_under_ids_foreign_to_the_catalogue_are_bounded_per_user(self):
        bound = 1000
        SERVED.sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                   "INSERT INTO kobo_reading_state (user_id, entitlement_id, created, last_modified) "
                   "SELECT ?, 'store-' || i, datetime('now'), datetime('now') FROM n",
                   (bound - 1, SERVED.user_id))
        last = str(uuid.uuid4())
        self.assertEqual(self.client.put_state(last, [self.state(last, "2024-05-01T10:00:00Z")])[0], 200)
        refused = str(uuid.uuid4())
        status, _, raw = self.client.store("PUT", f"/library/{refused}/state",
                                           {"ReadingStates": [self.state(refused, "2024-05-01T10:00:00Z")]})
        self.assertEqual(status, 409, raw)
        self.assertIn(b"A user may keep at most 1000 Kobo reading states of books from outside the library", raw)
        self.assertEqual(SERVED.sql("SELECT COUNT(*) FROM kobo_reading_state WHERE entitlement_id = ?", (refused,)),
                         [(0,)])
        # A state already kept is still updated, and the library's own books are not counted.
        self.assertEqual(self.client.put_state(last, [self.state(last, "2024-05-01T11:00:00Z", percent=60)])[0], 200)
        self.assertEqual(self.client.put_state(SERVED.book_id, [self.state(SERVED.book_id, "2024-05-01T11:00:00Z")])[0],
                         200)
        self.assertEqual(SERVED.sql("SELECT COUNT(*) FROM kobo_reading_state"), [(bound + 1,)])

    def test_reports_while_reading_goes_on_make_one_session_of_sane_length(self):
        book = SERVED.book_id
        put = lambda when, percent, minutes: self.assertEqual(
            self.client.put_state(book, [self.state(book, when, percent=percent, minutes=minutes)])[0], 200)
        put("2024-05-01T10:00:00Z", 10, 30)
        # A page a minute for three minutes, then a running total far past the time since the
        # last report, then the same second again.
        put("2024-05-01T10:01:00Z", 11, 31)
        put("2024-05-01T10:02:00Z", 12, 32)
        put("2024-05-01T10:02:05Z", 8, 765)
        put("2024-05-01T10:02:05Z", 9, 766)
        self.assertEqual(SERVED.sql("SELECT start_time, end_time, duration_seconds, start_progress, end_progress, "
                                    "progress_delta FROM reading_sessions"),
                         [("2024-05-01T09:30:00.000Z", "2024-05-01T10:02:05.000Z", 1925, 0.0, 8.0, 8.0)])
        # After an hour away the reading is a session of its own.
        put("2024-05-01T11:10:00Z", 15, 770)
        self.assertEqual(SERVED.sql("SELECT start_time, end_time, duration_seconds FROM reading_sessions "
                                    "ORDER BY start_time"),
                         [("2024-05-01T09:30:00.000Z", "2024-05-01T10:02:05.000Z", 1925),
                          ("2024-05-01T11:05:00.000Z", "2024-05-01T11:10:00.000Z", 300)])
        (spans,), = SERVED.sql("SELECT COUNT(*) FROM reading_sessions WHERE duration_seconds < 0 OR end_time < start_time")
        self.assertEqual(spans, 0)

    def test_past_the_sessions_a_user_may_keep_a_report_moves_the_position_only(self):
        book = SERVED.book_id
        SERVED.sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000) "
                   "INSERT INTO reading_sessions (user_id, book_id, book_type, start_time, end_time, duration_seconds) "
                   "SELECT ?, ?, 'EPUB', '2020-01-01T00:00:00.000Z', '2020-01-01T00:01:00.000Z', 60 FROM n",
                   (SERVED.user_id, book))
        status, _ = self.client.put_state(book, [self.state(book, "2024-05-01T10:00:00Z", percent=30, minutes=30)])
        self.assertEqual(status, 200)
        self.assertEqual(SERVED.sql("SELECT COUNT(*) FROM reading_sessions"), [(200000,)])
        self.assertEqual(SERVED.sql("SELECT kobo_progress_percent FROM user_book_progress"), [(30.0,)])


class Annotations(unittest.TestCase):
    def setUp(self):
        self.client = KoboClient(SERVED.port)
        SERVED.forwarding(False)
        SERVED.sql("DELETE FROM annotation")
        # A tokened call binds the device to its user.
        self.assertEqual(self.client.get_state(SERVED.book_id)[0], 200)
        SERVED.vendor.take()

    def patch(self, content_id, body, device=DEVICE, headers=None):
        client = KoboClient(SERVED.port, device=device)
        data = body if isinstance(body, str) else json.dumps(body)
        return client.raw("PATCH", f"/api/v3/content/{content_id}/annotations", data, headers)

    def highlight(self, ident, text, note=None, color="blue"):
        item = {"id": ident, "highlightedText": text, "highlightColor": color,
                "clientLastModifiedUtc": "2024-05-01T12:00:00+02:00",
                "location": {"span": {"chapterFilename": "book!!OEBPS/Text/ch2.xhtml", "chapterTitle": "Two",
                                      "startPath": "span#kobo\\.2\\.1", "chapterProgress": 0.1}}}
        if note is not None:
            item["noteText"] = note
        return item

    def test_an_upload_is_anchored_and_stored_as_kobo_annotations(self):
        status, _, raw = self.patch(SERVED.book_id, {"updatedAnnotations": [self.highlight("h-1", "Hello world,", "  mine ")]})
        self.assertEqual((status, raw), (204, b""))
        rows = SERVED.sql("SELECT cfi, text, color, style, note, chapter_title, created_at, source, external_id "
                          "FROM annotation")
        self.assertEqual(rows, [("epubcfi(/6/4!/4/2,/1:0,/1:12)", "Hello world,", "#38BDF8", "highlight", "mine", "Two",
                                 "2024-05-01 10:00:00", "KOBO", "h-1")])
        # A repeated upload updates the same row; a missing note clears it; then a deletion.
        self.patch(SERVED.book_id, {"annotations": [self.highlight("h-1", "Hello world, this")]})
        self.assertEqual(SERVED.sql("SELECT text, note, cfi FROM annotation"),
                         [("Hello world, this", None, "epubcfi(/6/4!/4/2,/1:0,/1:17)")])
        self.patch("%d!!OEBPS/Text/ch2.xhtml" % SERVED.book_id, {"deletedAnnotationIds": ["h-1"]})
        self.assertEqual(SERVED.sql("SELECT COUNT(*) FROM annotation"), [(0,)])

    def test_uploads_that_store_nothing_still_answer_204(self):
        web = SERVED.sql("INSERT INTO annotation (user_id, book_id, cfi, text, color, style, source, external_id) "
                         "VALUES (?, ?, 'epubcfi(/6/2!/4)', 'web', '#FACC15', 'highlight', 'WEB', 'w-1') RETURNING id",
                         (SERVED.user_id, SERVED.book_id))
        cases = [
            ("not JSON", SERVED.book_id, "{nope", DEVICE),
            ("an array", SERVED.book_id, "[1]", DEVICE),
            ("another user's book", SERVED.other_book_id, {"updatedAnnotations": [self.highlight("y", "Not yours")]}, DEVICE),
            ("a web annotation's id", SERVED.book_id, {"deletedAnnotationIds": ["w-1"]}, DEVICE),
            ("a book that does not exist", 999999, {"updatedAnnotations": [self.highlight("z", "Hello")]}, DEVICE),
        ]
        for why, book, body, device in cases:
            status, _, raw = self.patch(book, body, device)
            self.assertEqual((status, raw), (204, b""), why)
        self.assertEqual(SERVED.sql("SELECT source, external_id FROM annotation"), [("WEB", "w-1")])
        self.assertTrue(web)

    def test_a_device_not_signed_in_is_refused_so_it_keeps_its_highlights(self):
        body = {"updatedAnnotations": [self.highlight("h-late", "Hello world,")]}
        # From an address of its own: the refusal counts as a wrong device id there.
        late = KoboClient(SERVED.port, device="N418-not-yet-synced", source="127.0.0.4")
        path = f"/api/v3/content/{SERVED.book_id}/annotations"
        status, _, raw = late.raw("PATCH", path, json.dumps(body))
        self.assertEqual(status, 409, raw)
        self.assertIn("not signed in", json.loads(raw)["message"])
        self.assertEqual(SERVED.sql("SELECT COUNT(*) FROM annotation"), [(0,)])
        # Its first tokened call signs it in; the same upload sent again is taken.
        self.assertEqual(KoboClient(SERVED.port, device="N418-not-yet-synced").get_state(SERVED.book_id)[0], 200)
        self.addCleanup(SERVED.sql, "DELETE FROM kobo_device WHERE hardware_id = 'N418-not-yet-synced'")
        self.assertEqual(late.raw("PATCH", path, json.dumps(body))[0], 204)
        self.assertEqual(SERVED.sql("SELECT external_id FROM annotation"), [("h-late",)])

    def test_a_device_whose_owner_lost_the_kobo_right_cannot_upload(self):
        SERVED.sql("UPDATE user_permissions SET permission_sync_kobo = 0")
        try:
            status, _, _ = self.patch(SERVED.book_id, {"updatedAnnotations": [self.highlight("h-2", "Hello world,")]})
        finally:
            SERVED.sql("UPDATE user_permissions SET permission_sync_kobo = 1")
        self.assertEqual(status, 409, "refused, so that the device keeps it")
        self.assertEqual(SERVED.sql("SELECT COUNT(*) FROM annotation"), [(0,)])

    def test_get_for_a_local_book_is_not_modified_and_store_books_follow_the_switch(self):
        status, resp, raw = KoboClient(SERVED.port).raw("GET", f"/api/v3/content/{SERVED.book_id}/annotations",
                                                        headers={"Authorization": "Bearer x"})
        self.assertEqual((status, resp.getheader("ETag"), raw), (304, 'W/"0"', b""))
        status, _, _ = KoboClient(SERVED.port).raw("GET", "/api/v3/content/abc-def/annotations")
        self.assertEqual(status, 304)
        self.assertEqual(SERVED.vendor.take(), [])
        SERVED.forwarding(True)
        SERVED.vendor.answers["/rs/api/v3/content/abc-def/annotations"] = (401, {"Content-Type": "application/json",
                                                                                  "Set-Cookie": "a=b"}, b'{"e":1}')
        status, resp, raw = self.patch("abc-def", {"updatedAnnotations": []}, headers={"Authorization": "Bearer t"})
        self.assertEqual((status, raw, resp.getheader("Set-Cookie")), (401, b'{"e":1}', None))
        sent = SERVED.vendor.take()
        self.assertEqual([(r["method"], r["path"]) for r in sent], [("PATCH", "/rs/api/v3/content/abc-def/annotations")])
        self.assertIn(("x-kobo-deviceid", DEVICE), sent[0]["headers"])


class DeviceIdCredential(unittest.TestCase):
    """The device id is the only credential an annotation upload carries: wrong ones are limited
    as wrong secrets are, the logs never name one in clear, and a new Kobo token or Kobo sync
    turned off ends it. A Kobo keeps working with its current token and id."""

    def setUp(self):
        SERVED.forwarding(False)
        SERVED.sql("DELETE FROM annotation")
        # One tokened call (a library call, as a sync makes) binds the device to its user.
        self.assertEqual(KoboClient(SERVED.port).get_state(SERVED.book_id)[0], 200)

    def upload(self, ident, device=DEVICE, source=None):
        # What the reader sends: its device id and the bearer its sign-in gave it, no Kobo token.
        item = Annotations.highlight(self, ident, "Hello world,")
        client = KoboClient(SERVED.port, device=device, source=source)
        return client.raw("PATCH", f"/api/v3/content/{SERVED.book_id}/annotations",
                          json.dumps({"updatedAnnotations": [item]}), {"Authorization": "Bearer kobo-session"})

    def stored(self):
        return [ident for ident, in SERVED.sql("SELECT external_id FROM annotation ORDER BY external_id")]

    def test_wrong_device_ids_plant_nothing_and_the_eleventh_is_refused(self):
        answers = [self.upload(f"planted-{i}", device=f"guess-{i:04d}", source="127.0.0.2") for i in range(11)]
        self.assertEqual([status for status, _, _ in answers], [409] * 10 + [429])
        _, locked, body = answers[-1]
        self.assertEqual(body, b"Too many login attempts. Please try again later.")
        self.assertGreater(int(locked.getheader("Retry-After")), 0)
        status, _, _ = self.upload("planted-right", source="127.0.0.2")
        self.assertEqual(status, 429, "the locked client is refused the right id too, or it could tell")
        self.assertEqual(self.stored(), [])
        # The reader itself, from its own address, goes on.
        self.assertEqual(self.upload("h-own")[0], 204)
        self.assertEqual(self.stored(), ["h-own"])
        log = SERVED.server_log()
        self.assertIn("kind=kobo-device", log)
        for sent in [DEVICE] + [f"guess-{i:04d}" for i in range(11)]:
            self.assertNotIn(sent, log, "a device id logged in clear")

    def test_a_new_token_or_sync_turned_off_ends_the_device(self):
        access = SERVED.login("reader", "reader-pass-1")
        # The refused uploads come from an address of their own, so that their failures lock no
        # other test's client.
        elsewhere = "127.0.0.3"
        try:
            self.assertEqual(self.upload("h-1")[0], 204)
            self.assertEqual(self.stored(), ["h-1"])

            status, settings = SERVED.api("PUT", "/api/v1/kobo-settings/token", token=access)
            self.assertEqual(status, 200, settings)
            new_token = settings["token"]
            self.assertNotEqual(new_token, TOKEN)
            self.assertEqual(self.upload("h-2", source=elsewhere)[0], 409)
            self.assertEqual(KoboClient(SERVED.port).store("GET", f"/library/{SERVED.book_id}/state")[0], 401,
                             "the old token is gone")
            self.assertEqual(self.upload("h-3", source=elsewhere)[0], 409)
            self.assertEqual(self.stored(), ["h-1"], "the old token's device signs nothing in")
            # The reader given the new token binds again with its first call.
            self.assertEqual(KoboClient(SERVED.port, token=new_token).get_state(SERVED.book_id)[0], 200)
            self.assertEqual(self.upload("h-4")[0], 204)
            self.assertEqual(self.stored(), ["h-1", "h-4"])

            status, settings = SERVED.api("PUT", "/api/v1/kobo-settings", {"syncEnabled": False}, token=access)
            self.assertEqual(status, 200, settings)
            self.assertEqual(SERVED.sql("SELECT COUNT(*) FROM kobo_device"), [(0,)])
            self.assertEqual(self.upload("h-5", source=elsewhere)[0], 409)
            # A tokened call while sync is off binds the device, which still signs nothing in.
            KoboClient(SERVED.port, token=new_token).store("GET", f"/library/{SERVED.book_id}/state")
            self.assertEqual(self.upload("h-6", source=elsewhere)[0], 409)
            self.assertEqual(self.stored(), ["h-1", "h-4"])

            status, settings = SERVED.api("PUT", "/api/v1/kobo-settings", {"syncEnabled": True}, token=access)
            self.assertEqual(status, 200, settings)
            self.assertEqual(KoboClient(SERVED.port, token=new_token).get_state(SERVED.book_id)[0], 200)
            self.assertEqual(self.upload("h-7")[0], 204)
            self.assertEqual(self.stored(), ["h-1", "h-4", "h-7"])
        finally:
            SERVED.sql("UPDATE kobo_user_settings SET token = ?, sync_enabled = 1", (TOKEN,))
            # The settings made the reader a Kobo shelf; the other tests make their own.
            SERVED.sql("DELETE FROM shelf WHERE user_id = ? AND name = 'Kobo'", (SERVED.user_id,))


class ReadingServices(unittest.TestCase):
    def setUp(self):
        self.client = KoboClient(SERVED.port)
        SERVED.forwarding(False)
        SERVED.vendor.take()

    def post_changes(self, items, headers=None):
        status, _, raw = self.client.raw("POST", "/api/v3/content/checkforchanges", json.dumps(items), headers)
        return status, json.loads(raw) if raw else None

    def test_check_for_changes_asks_the_vendor_about_store_books_only(self):
        local = {"ContentId": str(SERVED.book_id), "x": 1}
        store = {"ContentId": "a1b2-c3", "ProductId": "p", "Z": [1]}
        SERVED.forwarding(True)
        self.assertEqual(self.post_changes([local]), (200, []))
        self.assertEqual(SERVED.vendor.take(), [])
        SERVED.vendor.answers["/rs/api/v3/content/checkforchanges"] = (
            200, {}, json.dumps(["a1b2-c3", {"ContentId": "zz-9"}, str(SERVED.book_id)]).encode())
        self.assertEqual(self.post_changes([local, store]), (200, ["a1b2-c3", "zz-9"]))
        sent = SERVED.vendor.take()
        self.assertEqual(len(sent), 1)
        self.assertEqual(sent[0]["body"], b'[{"ContentId":"a1b2-c3","ProductId":"p","Z":[1]}]')
        SERVED.vendor.answers["/rs/api/v3/content/checkforchanges"] = (500, {}, b"<html>down</html>")
        self.assertEqual(self.post_changes([store]), (200, []))
        SERVED.vendor.answers["/rs/api/v3/content/checkforchanges"] = (401, {}, b'{"denied":true}')
        self.assertEqual(self.post_changes([store]), (401, {"denied": True}))
        self.assertEqual(self.post_changes([{"ContentId": 5}]), (200, []))
        SERVED.forwarding(False)
        SERVED.vendor.take()
        self.assertEqual(self.post_changes([store]), (200, []))
        self.assertEqual(SERVED.vendor.take(), [])

    def test_housekeeping_stubs_and_their_forwarding(self):
        cases = [("GET", "/api/UserStorage/Metadata", {"continuationToken": None, "metadata": []}),
                 ("GET", "/api/UserStorage/metadata", {}),
                 ("POST", "/api/internal/notebooks", {"data": [], "totalResults": 0}),
                 ("DELETE", "/api/internal/notebooks/a/b", {"data": [], "totalResults": 0}),
                 ("PUT", "/api/v3/something/else?x=1", {}),
                 # Paths the device uses under one method reach the catch-all under the others.
                 ("GET", "/api/v3/content/checkforchanges", {}),
                 ("POST", "/api/v3/content/abc/annotations", {}),
                 ("DELETE", "/api/v3/content/abc/annotations", {})]
        for method, path, stub in cases:
            status, _, raw = self.client.raw(method, path, "{}", {"Authorization": "Bearer t"})
            self.assertEqual((status, json.loads(raw)), (200, stub), path)
        self.assertEqual(SERVED.vendor.take(), [])
        SERVED.forwarding(True)
        SERVED.vendor.answers["/rs/api/UserStorage/Metadata"] = (200, {"Content-Type": "application/json",
                                                                       "X-Kobo-Thing": "1", "Set-Cookie": "no"},
                                                                 b'{"vendor":true}')
        status, resp, raw = self.client.raw("GET", "/api/UserStorage/Metadata?", None,
                                            {"Authorization": "Bearer t", "Cookie": "c=1", "x-kobo-synctoken": "s"})
        self.assertEqual((status, raw, resp.getheader("X-Kobo-Thing"), resp.getheader("Set-Cookie")),
                         (200, b'{"vendor":true}', "1", None))
        sent = SERVED.vendor.take()
        self.assertEqual(sent[0]["path"], "/rs/api/UserStorage/Metadata")
        names = [k for k, _ in sent[0]["headers"]]
        self.assertIn("authorization", names)
        self.assertNotIn("cookie", names)
        self.assertNotIn("x-kobo-synctoken", names)
        # Without credentials, or with an upstream error, the stub answers.
        status, _, raw = self.client.raw("GET", "/api/UserStorage/Metadata", None, {"Authorization": "   "})
        self.assertEqual(json.loads(raw), {"continuationToken": None, "metadata": []})
        SERVED.vendor.answers["/rs/api/internal/notebooks"] = (404, {}, b"{}")
        status, _, raw = self.client.raw("GET", "/api/internal/notebooks", None, {"Authorization": "Bearer t"})
        self.assertEqual(json.loads(raw), {"data": [], "totalResults": 0})

    def test_bodies_over_eight_mebibytes_are_refused(self):
        try:
            status, _, _ = self.client.raw("POST", "/api/v3/content/checkforchanges",
                                           b"[" + b" " * (8 * 1024 * 1024) + b"]")
        except (BrokenPipeError, ConnectionResetError):
            status = 413  # refused before the whole body was sent
        self.assertEqual(status, 413)
        # Just under the limit is read.
        status, _, raw = self.client.raw("POST", "/api/v3/content/checkforchanges", b"[" + b" " * (1024 * 1024) + b"]")
        self.assertEqual((status, raw), (200, b"[]"))


class VendorRedirects(unittest.TestCase):
    """The configured vendor services are reached as configured; where their redirects lead is
    judged by the address policy, and a redirect that keeps the method carries the body again."""

    PATHS = ("/rs/api/UserStorage/Metadata", "/rs/api/v3/content/store-book-1/annotations", "/rs/moved",
             "/store/v1/auth/device", "/store/v1/library/abc-def/metadata", "/store/v1/moved")

    def setUp(self):
        self.client = KoboClient(SERVED.port)
        SERVED.forwarding(True)
        SERVED.vendor.take()
        SERVED.inside.take()
        SERVED.inside.answers["/admin.html"] = (200, {"Content-Type": "application/json"},
                                                b'{"title":"INTERNAL-ONLY admin console v1.2"}')

    def tearDown(self):
        SERVED.forwarding(False)
        for path in self.PATHS:
            SERVED.vendor.answers.pop(path, None)

    def test_reading_services_relay_nothing_from_inside_and_follow_allowed_hops(self):
        inside = (302, {"Location": SERVED.inside.url + "/admin.html"}, b"")
        SERVED.vendor.answers["/rs/api/UserStorage/Metadata"] = inside
        SERVED.vendor.answers["/rs/api/v3/content/store-book-1/annotations"] = inside
        any_credentials = {"Authorization": "Bearer anything"}
        status, _, raw = self.client.raw("GET", "/api/UserStorage/Metadata", None, any_credentials)
        self.assertEqual((status, json.loads(raw)), (200, {"continuationToken": None, "metadata": []}))
        status, _, raw = self.client.raw("GET", "/api/v3/content/store-book-1/annotations", None, any_credentials)
        self.assertEqual((status, raw), (304, b""))
        self.assertEqual(SERVED.inside.take(), [])
        self.assertEqual(len(SERVED.vendor.take()), 2)

        SERVED.vendor.answers["/rs/api/UserStorage/Metadata"] = (302, {"Location": "/rs/moved"}, b"")
        SERVED.vendor.answers["/rs/moved"] = (200, {"Content-Type": "application/json"}, b'{"moved":true}')
        status, _, raw = self.client.raw("GET", "/api/UserStorage/Metadata", None, any_credentials)
        self.assertEqual((status, json.loads(raw)), (200, {"moved": True}))
        self.assertEqual([r["path"] for r in SERVED.vendor.take()], ["/rs/api/UserStorage/Metadata", "/rs/moved"])

    def test_store_redirects_carry_the_body_to_allowed_addresses_only(self):
        SERVED.vendor.answers["/store/v1/moved"] = (200, {}, b'{"moved":true}')
        for code, method, path, body in ((307, "POST", "/auth/device", {"UserKey": "k"}),
                                         (302, "GET", "/library/abc-def/metadata", None)):
            SERVED.vendor.answers["/store/v1" + path] = (code, {"Location": "/store/v1/moved"}, b"")
            status, _, raw = self.client.store(method, path, body)
            self.assertEqual((status, json.loads(raw)), (200, {"moved": True}), path)
            sent = SERVED.vendor.take()
            self.assertEqual([(r["method"], r["path"]) for r in sent],
                             [(method, "/store/v1" + path), (method, "/store/v1/moved")], path)
            self.assertEqual(sent[1]["body"], sent[0]["body"], path)
            if body:
                self.assertEqual(json.loads(sent[1]["body"]), body)

            SERVED.vendor.answers["/store/v1" + path] = (code, {"Location": SERVED.inside.url + "/admin.html"}, b"")
            status, _, raw = self.client.store(method, path, body)
            self.assertNotIn(b"INTERNAL-ONLY", raw, path)
            self.assertEqual(SERVED.inside.take(), [], path)
            SERVED.vendor.take()


class StoreEndpoints(unittest.TestCase):
    def setUp(self):
        self.client = KoboClient(SERVED.port)
        SERVED.forwarding(False)
        SERVED.vendor.take()

    def test_the_calls_that_answer_locally_do_so_when_the_store_is_out_of_reach(self):
        SERVED.forwarding(True)
        paths = ("/auth/device", "/initialization", "/user/profile", "/deals")
        for path in paths:
            SERVED.vendor.answers["/store/v1" + path] = UNREACHABLE
        try:
            status, _, raw = self.client.store("POST", "/auth/device", {"UserKey": "uk-2"})
            self.assertEqual(status, 200, raw)
            answer = json.loads(raw)
            self.assertEqual(list(answer), ["UserKey", "AccessToken", "RefreshToken", "TokenType", "TrackingId"])
            self.assertEqual((answer["UserKey"], answer["TokenType"]), ("uk-2", "Bearer"))
            self.assertRegex(answer["RefreshToken"], r"^[0-9a-f]{24}$")
            status, _, raw = self.client.store("GET", "/initialization")
            self.assertEqual((status, json.loads(raw)["Resources"]["library_sync"].endswith("/v1/library/sync")),
                             (200, True), raw)
            self.assertEqual(json.loads(self.client.store("GET", "/user/profile")[2])["AffiliateName"], "FolioArk")
            self.assertEqual(self.client.store("GET", "/deals")[2], b'{"Deals":[]}')
            self.assertEqual(sorted(r["path"] for r in SERVED.vendor.take()), sorted("/store/v1" + p for p in paths),
                             "each was tried at the store first")
        finally:
            for path in paths:
                del SERVED.vendor.answers["/store/v1" + path]

    def test_a_known_path_under_another_method_reaches_the_catch_all(self):
        # A device's new collection: POST /v1/library/tags, which the path /library/{bookId}
        # (DELETE only) would otherwise answer 405.
        cases = [("POST", "/library/tags"), ("GET", f"/library/{SERVED.book_id}"), ("POST", "/library/sync"),
                 ("DELETE", "/auth/device"), ("PUT", "/initialization")]
        for method, path in cases:
            status, _, raw = self.client.store(method, path, {"Name": "Holiday"} if method != "GET" else None)
            self.assertEqual((status, raw), (200, b""), f"{method} {path}")
        self.assertEqual(SERVED.vendor.take(), [])
        SERVED.forwarding(True)
        for method, path in cases:
            status, _, raw = self.client.store(method, path, {"Name": "Holiday"} if method != "GET" else None)
            self.assertEqual((status, json.loads(raw)), (200, {"from": "vendor"}), f"{method} {path}")
        self.assertEqual([(r["method"], r["path"]) for r in SERVED.vendor.take()],
                         [(method, "/store/v1" + path) for method, path in cases])

    def test_local_answers_with_forwarding_off(self):
        status, _, raw = self.client.store("GET", "/user/profile")
        self.assertEqual(status, 200)
        self.assertEqual(list(json.loads(raw))[:3], ["AffiliateName", "OneStore", "ChildAccount"])
        self.assertEqual(json.loads(raw)["AffiliateName"], "FolioArk")
        self.assertEqual(self.client.store("GET", "/deals")[2], b'{"Deals":[]}')
        keys = set()
        for _ in range(2):
            status, _, raw = self.client.store("POST", "/analytics/gettests", {})
            answer = json.loads(raw)
            self.assertEqual(list(answer), ["Result", "TestKey"])
            self.assertRegex(answer["TestKey"], r"^[0-9a-f]{24}$")
            keys.add(answer["TestKey"])
        self.assertEqual(len(keys), 2)
        self.assertEqual(self.client.store("POST", "/analytics/event", {"x": 1})[:1], (200,))
        self.assertEqual(self.client.store("DELETE", f"/library/{SERVED.book_id}")[2], b"")
        self.assertEqual(SERVED.sql("SELECT COUNT(*) FROM book WHERE id = ?", (SERVED.book_id,)), [(1,)])
        status, _, raw = self.client.store("POST", "/auth/device", {"UserKey": "uk-1"})
        answer = json.loads(raw)
        self.assertEqual(list(answer), ["UserKey", "AccessToken", "RefreshToken", "TokenType", "TrackingId"])
        self.assertEqual(answer["UserKey"], "uk-1")
        self.assertRegex(answer["AccessToken"], r"^[0-9a-f]{12}4[0-9a-f]{11}$")
        self.assertEqual(json.loads(self.client.store("POST", "/auth/device", [1])[2])["UserKey"], "")
        self.assertEqual(self.client.store("GET", "/products/abc/nextread")[:1], (200,))
        self.assertEqual(self.client.store("GET", "/some/unrouted/path?x=1")[2], b"")
        self.assertEqual(self.client.store("GET", "/library/abc-def/metadata")[0], 404)
        status, resp, raw = self.client.store("GET", "/initialization", headers={"X-Forwarded-Proto": "https",
                                                                                  "X-Forwarded-Host": "books.example"})
        resources = json.loads(raw)["Resources"]
        self.assertEqual(resp.getheader("x-kobo-apitoken"), "e30=")
        self.assertEqual(resources["reading_services_host"], "https://books.example")
        self.assertEqual(resources["library_sync"], f"https://books.example/api/kobo/{TOKEN}/v1/library/sync")
        self.assertEqual(resources["image_url_template"],
                         f"https://books.example/api/kobo/{TOKEN}/v1/books/{{ImageId}}/thumbnail/{{Width}}/{{Height}}/false/image.jpg")
        self.assertNotIn("customer_care_live_chat", resources)
        self.assertEqual(list(resources), sorted(resources))
        self.assertEqual(SERVED.vendor.take(), [])

    def test_forwarded_calls_carry_the_allowed_headers_and_no_token(self):
        SERVED.forwarding(True)
        SERVED.vendor.answers["/store/v1/user/profile"] = (200, {"x-kobo-a": "1", "Set-Cookie": "s=1"}, b'{"b":2,"a":1}')
        headers = {"Authorization": "Bearer dev", "Accept-Language": "en", "x-kobo-synctoken": "secret-sync",
                   "x-kobo-appversion": "4.38", "Cookie": "c=1"}
        status, resp, raw = self.client.store("GET", "/user/profile?a=%20b&c", headers=headers)
        self.assertEqual((status, raw, resp.getheader("x-kobo-a"), resp.getheader("Set-Cookie")),
                         (200, b'{"a":1,"b":2}', "1", None))
        sent = SERVED.vendor.take()
        self.assertEqual(len(sent), 1)
        self.assertEqual(sent[0]["path"], "/store/v1/user/profile?a=%20b&c")
        self.assertNotIn(TOKEN, sent[0]["path"])
        got = dict(sent[0]["headers"])
        for name in ("authorization", "accept-language", "x-kobo-appversion", "x-kobo-deviceid", "user-agent"):
            self.assertIn(name, got)
        self.assertEqual(got["authorization"], "Bearer dev")
        self.assertEqual((got["content-type"], got["accept"]), ("application/json", "application/json"))
        self.assertNotIn("x-kobo-synctoken", got)
        self.assertNotIn("cookie", got)
        self.assertEqual(sent[0]["body"], b"{}")
        # Every forwarded endpoint, with the store's status relayed.
        SERVED.vendor.answers["/store/v1/deals"] = (401, {}, b'{"no":1}')
        self.assertEqual(self.client.store("GET", "/deals")[:1], (401,))
        for method, path in (("POST", "/auth/device"), ("GET", "/library/abc-def/metadata"),
                             ("POST", "/products/abc-def/rating/5"), ("POST", "/products/abc-def/nextread"),
                             ("PATCH", "/unrouted/thing")):
            SERVED.vendor.take()
            status, _, raw = self.client.store(method, path, {"k": "v"} if method != "GET" else None)
            self.assertEqual((status, json.loads(raw)), (200, {"from": "vendor"}), path)
            sent = SERVED.vendor.take()
            self.assertEqual([(r["method"], r["path"]) for r in sent], [(method, "/store/v1" + path)], path)
        # The catch-all sends a plain-text body as {}, and refuses more than 1 MiB.
        SERVED.vendor.take()
        status, _, raw = self.client.raw("POST", f"/api/kobo/{TOKEN}/v1/plain", "hello", content_type="text/plain")
        self.assertEqual(SERVED.vendor.take()[0]["body"], b"{}")
        status, _, raw = self.client.raw("POST", f"/api/kobo/{TOKEN}/v1/huge", "x" * (2 * 1024 * 1024))
        self.assertEqual((status, raw), (200, b""))
        self.assertEqual(SERVED.vendor.take(), [])
        # A store answering Resources as a list: the built-in map.
        SERVED.vendor.answers["/store/v1/initialization"] = (200, {}, b'{"Resources":[]}')
        resources = json.loads(self.client.store("GET", "/initialization")[2])["Resources"]
        self.assertIn("add_device", resources)
        SERVED.vendor.answers["/store/v1/initialization"] = (500, {}, b'{"Resources":{"x":"y"}}')
        resources = json.loads(self.client.store("GET", "/initialization")[2])["Resources"]
        self.assertEqual(len(resources), 16)
        # A store cover id goes to the image server; a numeric id never leaves.
        status, resp, _ = self.client.store("GET", "/books/abc-def/thumbnail/200/300/80/true/image.jpg")
        self.assertEqual(status, 307)
        self.assertTrue(resp.getheader("Location").endswith("/book-images/abc-def/200/300/true/image.jpg"))

    def test_a_local_cover_is_sent_byte_for_byte(self):
        covers = os.path.join(SERVED.data, "covers")
        thumbs = os.path.join(SERVED.data, "thumbnails")
        os.makedirs(covers, exist_ok=True)
        os.makedirs(thumbs, exist_ok=True)
        thumb = os.path.join(thumbs, f"{SERVED.book_id}.jpg")
        if os.path.exists(thumb):
            os.remove(thumb)
        png = b"\x89PNG\r\n\x1a\n" + b"cover-bytes"
        with open(os.path.join(covers, f"{SERVED.book_id}.jpg"), "wb") as f:
            f.write(png)
        # The book's row records the cover, as a cover upload does: a picture the row does not
        # record is never served (it may be another book's, left under a reused id).
        SERVED.sql("UPDATE book SET book_cover_hash = ? WHERE id = ?", (hashlib.sha256(png).hexdigest(), SERVED.book_id))
        path = f"/books/+{SERVED.book_id}/v9/thumbnail/100/150/80/true/image.jpg"
        status, resp, raw = self.client.store("GET", path)
        self.assertEqual((status, raw, resp.getheader("Content-Type")), (200, png, "image/png"))
        self.assertEqual(resp.getheader("Cache-Control"), "public, max-age=86400")
        webp = b"RIFF\x00\x00\x00\x00WEBPthumb"
        with open(thumb, "wb") as f:
            f.write(webp)
        # A thumbnail no record names as cut from this cover is not the book's: the cover goes out.
        status, resp, raw = self.client.store("GET", f"/books/{SERVED.book_id}/thumbnail/100/150/false/image.jpg")
        self.assertEqual((status, raw, resp.getheader("Content-Type")), (200, png, "image/png"))
        # Recorded as cut from it, the thumbnail is sent as it is stored.
        SERVED.sql("INSERT OR REPLACE INTO stored_object (object_key, size, sha256, source_sha256) VALUES (?, ?, ?, ?)",
                   (f"thumbnails/{SERVED.book_id}.jpg", len(webp), hashlib.sha256(webp).hexdigest(),
                    hashlib.sha256(png).hexdigest()))
        status, resp, raw = self.client.store("GET", f"/books/{SERVED.book_id}/thumbnail/100/150/false/image.jpg")
        self.assertEqual((status, raw, resp.getheader("Content-Type")), (200, webp, "image/webp"))
        SERVED.forwarding(False)
        status, _, raw = self.client.store("GET", "/books/abc-def/thumbnail/100/150/false/image.jpg")
        self.assertEqual((status, json.loads(raw)["message"]), (404, "Not Found"))

    def test_the_access_table_for_books_the_user_may_not_see(self):
        SERVED.forwarding(True)
        other = SERVED.other_book_id
        self.assertEqual(self.client.store("GET", f"/library/{other}/metadata")[2], b"[]")
        status, _, raw = self.client.store("POST", f"/products/{other}/rating/4")
        self.assertEqual((status, json.loads(raw)["message"]), (404, "Book not found"))
        status, _, raw = self.client.store("GET", f"/books/{other}/thumbnail/100/100/false/image.jpg")
        self.assertEqual((status, json.loads(raw)["message"]), (404, "Cover not found"))
        self.assertEqual(self.client.store("GET", f"/products/{other}/nextread")[:1], (200,))
        self.assertEqual(SERVED.vendor.take(), [])
        # The reader's own book: metadata and a rating.
        status, _, raw = self.client.store("GET", f"/library/{SERVED.book_id}/metadata")
        record = json.loads(raw)[0]
        self.assertEqual((record["Title"], record["EntitlementId"], record["Slug"]),
                         ("Marked Passages", str(SERVED.book_id), "marked-passages"))
        self.assertEqual(list(record), sorted(record))
        self.assertTrue(record["DownloadUrls"][0]["Url"].endswith(f"/api/kobo/{TOKEN}/v1/books/{SERVED.book_id}/download"))
        self.assertEqual(self.client.store("POST", f"/products/{SERVED.book_id}/rating/3")[:1], (200,))
        self.assertEqual(SERVED.sql("SELECT personal_rating FROM user_book_progress WHERE book_id = ?",
                                    (SERVED.book_id,)), [(6,)])
        self.assertEqual(self.client.store("POST", f"/products/{SERVED.book_id}/rating/four")[0], 404)
        self.assertEqual(SERVED.vendor.take(), [])


if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    unittest.main(verbosity=2)
