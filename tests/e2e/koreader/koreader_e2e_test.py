"""KOReader progress sync of a served instance, spoken by a client written from the protocol.

The client sends what the e-reader application's sync plug-in sends: the account name in
x-auth-user, the MD5 of the password as 32 hex digits in x-auth-key, JSON bodies with document,
progress, percentage (a fraction), device, device_id and timestamp, and reads back the same
record. The document id is computed the device's three ways: its default sampled MD5 of the
file (1,024 bytes at 0 and at 1024 * 4^k for k = 0..10, up to the end of the file), the MD5 of
the file name, and the SHA-256 that the server keeps for every file.

The books are imported by `folioark import`: a hand-zipped EPUB (tests/service/koreader/
fixtures) into the reader's library, and a pandoc EPUB into a library the reader cannot see.
The sampled MD5 of the reader's book is removed from the catalogue before the server starts,
so that the lookups below also prove that the server fills it in again at start.
"""

import hashlib
import http.client
import json
import os
import shutil
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import served  # noqa: E402
from koreader_client import KOReaderClient, partial_md5, partial_md5_of  # noqa: E402

ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
FIXTURE = os.path.join(ROOT, "tests", "service", "koreader", "fixtures", "sync-chapters.epub")
EXE = None
KO_USER = "ereader"
KO_PASSWORD = "turn-the-page"


class Served(served.Instance):
    def __init__(self):
        # Hardcover is never reached from a test: the push goes to a loopback stub that knows no book.
        self.hardcover = served.JsonStub(lambda request: {"data": {"books": []}})
        super().__init__(EXE, "folioark-koreader-", {
            "LOG_LEVEL": "warn", "ROOT_LOG_LEVEL": "warn",
            "JWT_SECRET": "koreader-e2e-secret-0123456789abcdefghijklmnopqrstuvwxyz",
            "FOLIOARK__METADATA__ENDPOINTS__HARDCOVER": self.hardcover.base + "/v1/graphql"})

    def start(self):
        mine = os.path.join(self.tmp, "mine")
        others = os.path.join(self.tmp, "others")
        os.makedirs(mine)
        os.makedirs(others)
        shutil.copy(FIXTURE, os.path.join(mine, "Five Small Chapters.epub"))
        self.other_epub = served.pandoc_epub(self.tmp, os.path.join(others, "other.epub"), "Somebody Else's Book",
                                             "Noor Vale", "Not yours.")
        self.unread_epub = served.pandoc_epub(self.tmp, os.path.join(mine, "unread.epub"), "Never Opened", "Ida Lunde",
                                              "Still waiting.")
        served.pandoc_epub(self.tmp, os.path.join(mine, "to-edit.epub"), "Before The Edit", "Ida Lunde",
                           "Edited and renamed while a device keeps its copy.")

        self.cli("db", "migrate")
        self.sql("INSERT INTO library (id, name, icon) VALUES (1, 'Mine', 'book'), (2, 'Others', 'book')")
        self.sql("INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/mine'), (2, 2, '/others')")
        self.cli("import", mine, "--library", "1")
        self.cli("import", others, "--library", "2")
        self.cli("user", "add", "reader", "--password", "reader-pass-1")
        self.cli("user", "add", "other", "--password", "other-pass-1")
        self.sql("UPDATE user_permissions SET permission_sync_koreader = 1")
        self.sql("INSERT INTO user_library_mapping (user_id, library_id) SELECT id, 1 FROM users WHERE username = 'reader'")
        self.sql("INSERT INTO user_library_mapping (user_id, library_id) SELECT id, 2 FROM users WHERE username = 'other'")

        (self.book_id, self.file_name, self.sha256, self.ingested_md5), = self.sql(
            "SELECT bf.book_id, bf.file_name, bf.current_hash, bf.partial_md5 FROM book_file bf "
            "JOIN book_metadata bm ON bm.book_id = bf.book_id WHERE bm.title = 'Five Small Chapters'")
        (self.other_book_id,), = self.sql("SELECT id FROM book WHERE library_id = 2")
        (self.edited_book_id,), = self.sql("SELECT book_id FROM book_metadata WHERE title = 'Before The Edit'")
        # Filled in again by the server at start.
        self.sql("UPDATE book_file SET partial_md5 = NULL, file_name_md5 = NULL")

        self.serve()
        self.token = self.login("reader", "reader-pass-1")
        for method, path, body in (("PUT", "/api/v1/koreader-users/me", {"username": KO_USER, "password": KO_PASSWORD}),
                                   ("PATCH", "/api/v1/koreader-users/me/sync", {"enabled": True}),
                                   ("PATCH", "/api/v1/koreader-users/me/sync-progress-with-folioark", {"enabled": True})):
            status, body = self.api(method, path, body, self.token)
            assert status in (200, 204), (path, status, body)
        # The start-up fill of document ids runs in the background: wait for it, bounded.
        deadline = time.monotonic() + 30
        while self.sql("SELECT COUNT(*) FROM book_file WHERE partial_md5 IS NULL")[0][0] and time.monotonic() < deadline:
            time.sleep(0.2)

    def stop(self):
        self.close()
        self.hardcover.stop()


SERVED = None


def setUpModule():
    global SERVED
    served.require_tools("pandoc")
    SERVED = served.started(Served())


def tearDownModule():
    if SERVED:
        SERVED.stop()


class KOReaderSync(unittest.TestCase):
    def setUp(self):
        self.client = KOReaderClient(SERVED.port, KO_USER, KO_PASSWORD)
        SERVED.sql("UPDATE koreader_user SET sync_enabled = 1, sync_with_folioark_reader = 1")
        SERVED.sql("UPDATE user_permissions SET permission_sync_koreader = 1")

    def assertRefusedAsUnauthenticated(self, reply, why):
        status, resp, raw = reply
        self.assertEqual(status, 401, why)
        self.assertEqual(resp.getheader("WWW-Authenticate"), "X-Auth-User/X-Auth-Key", why)
        self.assertEqual(raw.decode(), "KOReader authentication required", why)

    def test_authorization_accepts_the_key_in_either_case_and_nothing_else(self):
        key = hashlib.md5(KO_PASSWORD.encode()).hexdigest()
        for why, client in (("lower-case hex", KOReaderClient(SERVED.port, KO_USER, key=key.lower())),
                            ("upper-case hex", KOReaderClient(SERVED.port, KO_USER, key=key.upper()))):
            status, _, raw = client.authorize()
            self.assertEqual((status, json.loads(raw)), (200, {"authorized": "OK"}), why)
        for why, client in (("wrong password", KOReaderClient(SERVED.port, KO_USER, "turn-the-leaf")),
                            ("unknown account", KOReaderClient(SERVED.port, "nobody", KO_PASSWORD)),
                            ("the password instead of its MD5", KOReaderClient(SERVED.port, KO_USER, key=KO_PASSWORD)),
                            ("a key one digit short", KOReaderClient(SERVED.port, KO_USER, key=key[:-1]))):
            self.assertRefusedAsUnauthenticated(client.authorize(), why)
        self.assertRefusedAsUnauthenticated(self.client.call("GET", "/users/auth", auth=False), "no headers")
        # An upload without credentials is refused before its body is looked at.
        self.assertRefusedAsUnauthenticated(self.client.call("PUT", "/syncs/progress", {"x": 1}, auth=False), "upload")

    def test_a_revoked_right_stops_the_account(self):
        SERVED.sql("UPDATE user_permissions SET permission_sync_koreader = 0")
        status, _, raw = self.client.authorize()
        self.assertEqual((status, raw.decode()), (403, "KOReader sync permission required"))
        status, _, _ = self.client.pull(SERVED.sha256)
        self.assertEqual(status, 403)

    def test_accounts_are_never_created_by_the_device(self):
        for auth in (True, False):
            status, resp, raw = self.client.call("POST", "/users/create", {"username": "new", "password": "x"}, auth=auth)
            self.assertEqual((status, raw), (403, b""))

    def test_the_book_is_found_by_each_of_the_devices_document_ids(self):
        ids = {"sampled MD5 (binary matching)": partial_md5(FIXTURE),
               "file-name MD5 (filename matching)": hashlib.md5(SERVED.file_name.encode()).hexdigest(),
               "SHA-256": SERVED.sha256}
        self.assertEqual(SERVED.ingested_md5, ids["sampled MD5 (binary matching)"], "computed at import")
        for n, (why, document) in enumerate(ids.items()):
            xpointer = f"/body/DocFragment[1]/body/section/p[{1 + n % 2}]/text().{n}"
            status, resp, raw = self.client.push(document, xpointer, 0.42, device_id=f"dev-{n}")
            self.assertEqual((status, raw), (200, b""), why)
            status, resp, raw = self.client.pull(document)
            self.assertEqual(status, 200, why)
            answer = json.loads(raw)
            self.assertEqual(list(answer), ["document", "progress", "percentage", "device", "device_id", "timestamp"])
            self.assertEqual(answer["document"], document, why)
            self.assertEqual(answer["progress"], xpointer, why)
            self.assertEqual(answer["percentage"], 0.42, why)
            self.assertEqual((answer["device"], answer["device_id"]), ("Kobo Libra", f"dev-{n}"), why)
            self.assertIsInstance(answer["timestamp"], int)
            self.assertLess(abs(answer["timestamp"] - time.time()), 120, why)

    def test_the_percentage_comes_back_exactly_as_sent(self):
        document = partial_md5(FIXTURE)
        for fraction in (0.42, 0.57, 0.1, 0.333333333333, 0.0025, 1.0, 0.995, 0.123456789012345):
            status, _, _ = self.client.push(document, "/body/DocFragment[1]/body/section/p[1]", fraction)
            self.assertEqual(status, 200)
            status, _, raw = self.client.pull(document)
            self.assertEqual(json.loads(raw)["percentage"], fraction)

    def test_an_upload_starts_the_hardcover_push_of_a_user_who_opted_in(self):
        document = partial_md5(FIXTURE)
        SERVED.sql("UPDATE book_metadata SET isbn_13 = '9780306406157' WHERE book_id = ?", (SERVED.book_id,))
        status, body = SERVED.api("PUT", "/api/v1/hardcover-sync-settings",
                                  {"hardcoverSyncEnabled": True, "hardcoverApiKey": "hc-token-123"}, SERVED.token)
        self.assertEqual(status, 200, body)
        try:
            before = len(SERVED.hardcover.requests)
            status, _, _ = self.client.push(document, "/body/DocFragment[2]/body/section/p[1]", 0.5)
            self.assertEqual(status, 200)
            deadline = time.monotonic() + 20
            while len(SERVED.hardcover.requests) == before and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertGreater(len(SERVED.hardcover.requests), before, "no request reached the Hardcover stub")
            request = SERVED.hardcover.requests[before]
            self.assertEqual(request["path"], "/v1/graphql")
            self.assertEqual(request["authorization"], "Bearer hc-token-123")
            self.assertEqual(request["body"]["variables"]["isbn13"], "9780306406157")

            # An upload without a percentage starts no push.
            before = len(SERVED.hardcover.requests)
            status, _, _ = self.client.push(document, "/body/DocFragment[2]/body/section/p[1]", None)
            self.assertEqual(status, 200)
            time.sleep(1)
            self.assertEqual(len(SERVED.hardcover.requests), before)
        finally:
            SERVED.api("PUT", "/api/v1/hardcover-sync-settings", {"hardcoverSyncEnabled": False}, SERVED.token)

    def test_a_book_never_synced_answers_its_document_alone(self):
        document = partial_md5(SERVED.unread_epub)
        status, _, raw = self.client.pull(document)
        self.assertEqual((status, json.loads(raw)), (200, {"document": document}))

    def test_a_record_without_a_position_answers_no_progress(self):
        # An upload that carried no position, and a record only the web reader wrote, hold
        # nothing for the device: it hears the answer of a book never synced, not a device name
        # and a time standing for a position there is not.
        document = partial_md5(FIXTURE)
        self.assertEqual(self.client.push(document, None, None, device=None, device_id=None)[0], 200)
        status, _, raw = self.client.pull(document)
        self.assertEqual((status, json.loads(raw)), (200, {"document": document}))

        SERVED.sql("UPDATE koreader_user SET sync_with_folioark_reader = 0")
        SERVED.sql("UPDATE user_book_progress SET koreader_progress = NULL, koreader_progress_percent = NULL, "
                   "koreader_device = NULL, koreader_device_id = NULL, koreader_last_sync_time = NULL")
        _, book = SERVED.api("GET", f"/api/v1/books/{SERVED.book_id}", token=SERVED.token)
        self.save_in_the_web_reader(book, 40)
        self.assertEqual(SERVED.sql("SELECT epub_progress_percent FROM user_book_progress WHERE book_id = ?",
                                    (SERVED.book_id,)), [(40.0,)])
        status, _, raw = self.client.pull(document)
        self.assertEqual((status, json.loads(raw)), (200, {"document": document}))

    def test_a_position_without_a_device_names_the_server(self):
        document = partial_md5(FIXTURE)
        self.assertEqual(self.client.push(document, None, 0.3, device=None, device_id=None)[0], 200)
        answer = json.loads(self.client.pull(document)[2])
        self.assertEqual(list(answer), ["document", "percentage", "device", "device_id", "timestamp"])
        self.assertEqual((answer["device"], answer["device_id"]), ("Folioark", "folioark"))
        self.assertTrue(self.client.takes_pulled_position(answer), "a position the server names is taken")

    def test_the_read_status_follows_the_percentage(self):
        document = SERVED.sha256
        for fraction, status in ((0.002, "UNREAD"), (0.0025, "READING"), (0.5, "READING"), (0.995, "READ"),
                                 (0.3, "READING")):
            self.assertEqual(self.client.push(document, None, fraction)[0], 200)
            _, book = SERVED.api("GET", f"/api/v1/books/{SERVED.book_id}", token=SERVED.token)
            self.assertEqual(book["readStatus"], status, fraction)

    def save_in_the_web_reader(self, book, percent):
        """The web reader's save of a place in the second chapter, at `percent`."""
        status, _ = SERVED.api("POST", "/api/v1/books/progress",
                               {"bookId": SERVED.book_id,
                                "fileProgress": {"bookFileId": book["primaryFile"]["id"],
                                                 "positionData": "epubcfi(/6/4!/4/4/1:3)",
                                                 "positionHref": "Text/two%20part.xhtml", "progressPercent": percent}},
                               SERVED.token)
        self.assertEqual(status, 204)

    def test_positions_pass_between_koreader_and_the_web_reader(self):
        document = partial_md5(FIXTURE)
        status, _, _ = self.client.push(document, "/body/DocFragment[5]/body/div/p[3]/text().12", 0.25)
        self.assertEqual(status, 200)
        _, book = SERVED.api("GET", f"/api/v1/books/{SERVED.book_id}", token=SERVED.token)
        self.assertEqual(book["epubProgress"]["cfi"], "epubcfi(/6/10!/4/2/8/1:12)")
        self.assertEqual(book["epubProgress"]["percentage"], 25)

        # And back: a position saved by the web reader is what the device pulls next.
        self.save_in_the_web_reader(book, 60)
        answer = json.loads(self.client.pull(document)[2])
        self.assertEqual(answer["progress"], "/body/DocFragment[2]/body/p[2]")
        self.assertEqual(answer["percentage"], 0.6)

    def test_the_device_jumps_to_a_position_set_in_the_web_reader(self):
        document = partial_md5(FIXTURE)
        self.assertEqual(self.client.push(document, "/body/DocFragment[3]/body/p[1]", 0.21)[0], 200)
        answer = json.loads(self.client.pull(document)[2])
        self.assertFalse(self.client.takes_pulled_position(answer), "its own upload comes back as its own")

        _, book = SERVED.api("GET", f"/api/v1/books/{SERVED.book_id}", token=SERVED.token)
        self.save_in_the_web_reader(book, 55)
        answer = json.loads(self.client.pull(document)[2])
        self.assertEqual(answer["percentage"], 0.55)
        self.assertTrue(self.client.takes_pulled_position(answer), f"the device stays where it is: {answer}")
        self.assertNotEqual(answer["device_id"], "A1B2C3")

        # The device's own next upload is its own again, fields and all.
        self.assertEqual(self.client.push(document, "/body/DocFragment[4]/body/p[1]", 0.7, device_id="A1B2C3")[0], 200)
        answer = json.loads(self.client.pull(document)[2])
        self.assertEqual((answer["device"], answer["device_id"], answer["percentage"]), ("Kobo Libra", "A1B2C3", 0.7))

    def test_without_the_mirror_the_web_reader_keeps_its_place(self):
        SERVED.sql("UPDATE koreader_user SET sync_with_folioark_reader = 0")
        book_position = "SELECT epub_progress FROM user_book_progress WHERE book_id = ?"
        before = SERVED.sql(book_position, (SERVED.book_id,))
        xpointer = "/body/DocFragment[1]/body/section/h1/text().1"
        self.assertEqual(self.client.push(SERVED.sha256, xpointer, 0.05)[0], 200)
        _, book = SERVED.api("GET", f"/api/v1/books/{SERVED.book_id}", token=SERVED.token)
        self.assertEqual(book["epubProgress"]["cfi"], xpointer, "the file keeps the raw position")
        self.assertEqual(SERVED.sql(book_position, (SERVED.book_id,)), before)

    def test_another_users_book_is_as_unknown_as_an_unknown_id(self):
        hidden = partial_md5(SERVED.other_epub)
        unknown = "0" * 32
        for document in (hidden, unknown):
            status, _, raw = self.client.pull(document)
            self.assertEqual((status, json.loads(raw)["message"]), (404, f"Book not found for hash: {document}"))
            status, _, raw = self.client.push(document, "/body/DocFragment[1]/body", 0.5)
            self.assertEqual((status, json.loads(raw)["message"]), (404, f"Book not found for hash: {document}"))
        self.assertEqual(SERVED.sql("SELECT COUNT(*) FROM user_book_progress WHERE book_id = ?",
                                    (SERVED.other_book_id,))[0][0], 0)

    def test_a_copy_downloaded_before_an_edit_and_a_rename_still_syncs(self):
        book = SERVED.edited_book_id
        SERVED.sql("UPDATE user_permissions SET permission_download = 1, permission_edit_metadata = 1")
        (old_name, old_md5), = SERVED.sql("SELECT file_name, partial_md5 FROM book_file WHERE book_id = ?", (book,))
        # The device downloads the book and keeps that copy: its ids are those of these bytes and name.
        status, _, copy = SERVED.http("GET", f"/api/v1/books/{book}/download",
                                      headers={"Authorization": "Bearer " + SERVED.token})
        self.assertEqual(status, 200)
        binary_id = partial_md5_of(copy)
        name_id = hashlib.md5(old_name.encode()).hexdigest()
        self.assertEqual(binary_id, old_md5)

        # The title is edited: the EPUB is rewritten (a new sampled MD5) and renamed by the pattern.
        SERVED.sql("INSERT OR REPLACE INTO app_settings (category, name, val) VALUES ('general', "
                   "'metadata_persistence_settings_v2', '{\"moveFilesToLibraryPattern\":true}')")
        try:
            status, body = SERVED.api("PUT", f"/api/v1/books/{book}/metadata", {"metadata": {"title": "After The Edit"}},
                                      SERVED.token)
            self.assertEqual(status, 200, body)
            deadline = time.monotonic() + 30
            row = None
            while time.monotonic() < deadline:
                (row,) = SERVED.sql("SELECT file_name, partial_md5 FROM book_file WHERE book_id = ?", (book,))
                if row[0] != old_name and row[1] != old_md5:
                    break
                time.sleep(0.2)
            self.assertNotEqual(row[0], old_name, "renamed")
            self.assertNotEqual(row[1], old_md5, "rewritten")
        finally:
            SERVED.sql("DELETE FROM app_settings WHERE name = 'metadata_persistence_settings_v2'")

        # The old copy's ids and the new file's alike find the book, for pushes and pulls.
        new_ids = (row[1], hashlib.md5(row[0].encode()).hexdigest())
        for n, (why, document) in enumerate((("sampled MD5 of the old copy", binary_id), ("old file name", name_id),
                                             ("sampled MD5 now", new_ids[0]), ("file name now", new_ids[1]))):
            xpointer = f"/body/DocFragment[2]/body/p[{n + 1}]"
            status, _, raw = self.client.push(document, xpointer, 0.3 + n / 10)
            self.assertEqual((status, raw), (200, b""), why)
            status, _, raw = self.client.pull(document)
            self.assertEqual(status, 200, why)
            self.assertEqual((json.loads(raw)["progress"], json.loads(raw)["percentage"]), (xpointer, 0.3 + n / 10), why)
        # A lock toggle rewrites nothing: the id of the file as it is now stays its id.
        status, body = SERVED.api("PUT", f"/api/v1/books/{book}/metadata", {"metadata": {"titleLocked": True}},
                                  SERVED.token)
        self.assertEqual(status, 200, body)
        time.sleep(2)
        self.assertEqual(SERVED.sql("SELECT partial_md5 FROM book_file WHERE book_id = ?", (book,)), [(new_ids[0],)])

    def test_same_named_files_the_user_cannot_see_never_hide_his_own(self):
        document = hashlib.md5(SERVED.file_name.encode()).hexdigest()
        # Seventy newer books in the library the reader cannot see, their files of the same name.
        (top,), = SERVED.sql("SELECT MAX(id) FROM book")
        SERVED.sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 70) "
                   "INSERT INTO book (library_id, library_path_id) SELECT 2, 2 FROM n")
        self.addCleanup(SERVED.sql, "DELETE FROM book WHERE id > ?", (top,))
        self.addCleanup(SERVED.sql, "DELETE FROM book_file WHERE book_id > ?", (top,))
        SERVED.sql("INSERT INTO book_file (book_id, file_name, file_sub_path, book_type, file_name_md5) "
                   "SELECT id, ?, '', 'EPUB', ? FROM book WHERE id > ?", (SERVED.file_name, document, top))
        status, _, raw = self.client.push(document, "/body/DocFragment[3]/body/p[1]", 0.7)
        self.assertEqual((status, raw), (200, b""))
        status, _, raw = self.client.pull(document)
        self.assertEqual((status, json.loads(raw)["percentage"]), (200, 0.7))

    def test_an_account_name_beyond_ascii_signs_in(self):
        self.addCleanup(SERVED.api, "PUT", "/api/v1/koreader-users/me", {"username": KO_USER, "password": KO_PASSWORD},
                        SERVED.token)
        status, body = SERVED.api("PUT", "/api/v1/koreader-users/me", {"username": "jos\u00e9", "password": KO_PASSWORD},
                                  SERVED.token)
        self.assertEqual(status, 200, body)
        client = KOReaderClient(SERVED.port, "jos\u00e9", KO_PASSWORD)
        status, _, raw = client.authorize()
        self.assertEqual((status, raw), (200, b'{"authorized":"OK"}'))
        self.assertEqual(client.pull(SERVED.sha256)[0], 200)
        # Names no header can carry as they are would be saved and never sign in: refused.
        for name, message in (("bad\nname", "Username cannot contain control characters"),
                              (" padded", "Username cannot start or end with a space")):
            status, body = SERVED.api("PUT", "/api/v1/koreader-users/me", {"username": name, "password": KO_PASSWORD},
                                      SERVED.token)
            self.assertEqual((status, body["message"]), (400, message), repr(name))
        # Bytes that are no UTF-8 are no account name.
        bad = KOReaderClient(SERVED.port, "jos\u00e9", KO_PASSWORD)
        bad.user = b"jos\xe9"
        self.assertRefusedAsUnauthenticated(bad.authorize(), "Latin-1 bytes")

    def test_sync_switched_off(self):
        SERVED.sql("UPDATE koreader_user SET sync_enabled = 0")
        status, _, raw = self.client.authorize()
        self.assertEqual((status, json.loads(raw)), (200, {"authorized": "OK"}))
        for reply in (self.client.pull(SERVED.sha256), self.client.push(SERVED.sha256, None, 0.5)):
            status, _, raw = reply
            self.assertEqual((status, json.loads(raw)["message"]), (403, "KOReader sync is disabled"))

    def test_refused_bodies(self):
        for why, body, status in (("no document", {"percentage": 0.5}, 422),
                                  ("a percentage as text", {"document": SERVED.sha256, "percentage": "half"}, 422)):
            self.assertEqual(self.client.call("PUT", "/syncs/progress", body)[0], status, why)
        # Positions and device names past their bounds, and percentages that are no fraction of
        # the book, are refused with the reason; the stored position stays as it was.
        document = SERVED.sha256
        self.assertEqual(self.client.push(document, "/body/DocFragment[3]/body/p[1]", 0.25)[0], 200)
        kept = json.loads(self.client.pull(document)[2])
        for why, progress, percentage, device, message in (
                ("a huge position", "/p" * 8192, 0.5, "Kobo Libra", "progress must be at most 4096 bytes"),
                ("a huge device name", None, 0.5, "K" * 2000, "device must be at most 1024 bytes"),
                ("the largest double", None, 1e308, "Kobo Libra", "percentage must be a fraction from 0 to 1"),
                ("below zero", None, -5, "Kobo Libra", "percentage must be a fraction from 0 to 1"),
                ("a percentage on the 0-100 scale", None, 57, "Kobo Libra", "percentage must be a fraction from 0 to 1")):
            status, _, raw = self.client.push(document, progress, percentage, device=device)
            self.assertEqual((status, json.loads(raw)["message"]), (400, message), why)
        self.assertEqual(json.loads(self.client.pull(document)[2]), kept)
        conn = http.client.HTTPConnection("127.0.0.1", SERVED.port, timeout=30)
        conn.request("PUT", "/api/koreader/syncs/progress", body="{not json",
                     headers={"x-auth-user": KO_USER, "x-auth-key": self.client.key, "Content-Type": "application/json"})
        self.assertEqual(conn.getresponse().status, 400)
        conn.close()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: koreader_e2e_test.py /path/to/folioark [unittest args]")
    EXE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
