"""Kobo library sync of a served instance, spoken by a client written from the device protocol.

The device and the vendor's loopback store are those of support/kobo_device.py.

The books are EPUBs made here with zipfile and imported by `folioark import`.
"""

import base64
import json
import os
import sys
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import served  # noqa: E402
from kobo_device import (DEVICE_ID, PREFIX, KoboDevice, StubStore, book_id_of, decode_token,  # noqa: E402
                         encode_token, kinds)
from served import make_epub  # noqa: E402

EXE = None


class Served(served.Instance):
    def __init__(self):
        self.store = StubStore()
        super().__init__(EXE, "folioark-kobo-", {
            # Every request traced, so that the log shows what a device's path becomes there.
            "SPDLOG_LEVEL": "info,folioark_http::trace=debug,folioark_api::kobo=debug",
            "JWT_SECRET": "kobo-e2e-secret-0123456789abcdefghijklmnopqrstuvwxyz",
            # The store forwarding goes to the loopback stub; two books a page.
            "KOBO_STORE_API_URL": self.store.url + "/", "KOBO_SYNC_PAGE_SIZE": "2"})
        # No KEPUB converter, whatever the machine has installed.
        self.env["KEPUBIFY_PATH"] = os.path.join(self.tmp, "no-converter")
        self.books = {}
        self.old_tokens = []

    def start(self):
        mine = os.path.join(self.tmp, "mine")
        others = os.path.join(self.tmp, "others")
        os.makedirs(mine)
        os.makedirs(others)
        for n in range(1, 6):
            make_epub(os.path.join(mine, f"book{n}.epub"), f"Shelf Book {n}")
        make_epub(os.path.join(mine, "spicy.epub"), "Restricted Book")
        make_epub(os.path.join(mine, "later.epub"), "Later Book")
        make_epub(os.path.join(others, "elsewhere.epub"), "Elsewhere Book")

        self.cli("db", "migrate")
        self.sql("INSERT INTO library (id, name, icon) VALUES (1, 'Mine', 'book'), (2, 'Others', 'book')")
        self.sql("INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/mine'), (2, 2, '/others')")
        self.cli("import", mine, "--library", "1")
        self.cli("import", others, "--library", "2")
        for name in ("reader", "other", "nosync", "boss"):
            self.cli("user", "add", name, "--password", name + "-pass-1")
        self.sql("UPDATE user_permissions SET permission_sync_kobo = 1 WHERE user_id IN "
                 "(SELECT id FROM users WHERE username IN ('reader', 'other'))")
        self.sql("UPDATE user_permissions SET permission_admin = 1 WHERE user_id = (SELECT id FROM users WHERE username = 'boss')")
        self.sql("INSERT INTO user_library_mapping (user_id, library_id) SELECT id, 1 FROM users "
                 "WHERE username IN ('reader', 'other', 'nosync')")
        self.ids = {name: self.sql("SELECT id FROM users WHERE username = ?", (name,))[0][0]
                    for name in ("reader", "other", "nosync", "boss")}
        for book_id, title in self.sql("SELECT book_id, title FROM book_metadata"):
            self.books[title] = book_id
        # The restricted book carries a tag the reader's content restriction excludes.
        self.sql("INSERT INTO tag (name) VALUES ('spicy')")
        self.sql("INSERT INTO book_metadata_tag_mapping (book_id, tag_id) SELECT ?, id FROM tag WHERE name = 'spicy'",
                 (self.books["Restricted Book"],))
        self.sql("INSERT INTO user_content_restriction (user_id, restriction_type, mode, value) VALUES (?, 'TAG', 'EXCLUDE', 'spicy')",
                 (self.ids["reader"],))

        self.serve("/api/v1/health/live")
        self.tokens = {name: self.login(name, name + "-pass-1") for name in ("reader", "other", "nosync", "boss")}

    def stop(self):
        self.close()
        self.store.stop()


SERVED = None


def setUpModule():
    global SERVED
    SERVED = served.started(Served())


def tearDownModule():
    if SERVED:
        SERVED.stop()


class KoboSync(unittest.TestCase):
    """Runs in name order: settings first, then syncs that build on each other."""

    @classmethod
    def setUpClass(cls):
        cls.token = None

    def setUp(self):
        SERVED.store.reply = None

    def reader(self):
        return KoboDevice(SERVED.port, type(self).token)

    def test_01_settings_create_the_token_and_the_kobo_shelf(self):
        t = SERVED.tokens["reader"]
        self.assertEqual(SERVED.api("GET", "/api/v1/kobo-settings", token=t), (200, None))
        self.assertEqual(SERVED.sql("SELECT COUNT(*) FROM kobo_user_settings")[0][0], 0, "a read creates nothing")
        status, body = SERVED.api("PUT", "/api/v1/kobo-settings", {"autoAddToShelf": True}, token=t)
        self.assertEqual(status, 422, body)
        self.assertIn("missing field `syncEnabled`", json.dumps(body))
        self.assertEqual(SERVED.sql("SELECT COUNT(*) FROM kobo_user_settings")[0][0], 0, "a refused save changes nothing")

        status, body = SERVED.api("PUT", "/api/v1/kobo-settings", {"syncEnabled": True}, token=t)
        self.assertEqual(status, 200, body)
        self.assertEqual(list(body), ["id", "userId", "token", "syncEnabled", "twoWayProgressSync", "autoAddToShelf",
                                      "progressMarkAsReadingThreshold", "progressMarkAsFinishedThreshold",
                                      "hardcoverSyncEnabled"])
        self.assertEqual((body["userId"], body["syncEnabled"], body["twoWayProgressSync"], body["autoAddToShelf"],
                          body["progressMarkAsReadingThreshold"], body["progressMarkAsFinishedThreshold"],
                          body["hardcoverSyncEnabled"]), (SERVED.ids["reader"], True, None, True, 1.0, 99.0, False))
        self.assertEqual(str(uuid.UUID(body["token"])), body["token"], "a lower-case hyphenated UUID")
        shelves = SERVED.sql("SELECT name, icon, icon_type, is_public FROM shelf WHERE user_id = ?", (SERVED.ids["reader"],))
        self.assertEqual(shelves, [("Kobo", "pi pi-tablet", "PRIME_NG", 0)])
        type(self).token = body["token"]

        status, again = SERVED.api("PUT", "/api/v1/kobo-settings",
                                   {"syncEnabled": True, "twoWayProgressSync": True, "progressMarkAsReadingThreshold": 50,
                                    "progressMarkAsFinishedThreshold": 20, "hardcoverApiKey": "  hc-key  ",
                                    "hardcoverSyncEnabled": False}, token=t)
        self.assertEqual(status, 200, again)
        self.assertEqual((again["token"], again["twoWayProgressSync"], again["progressMarkAsReadingThreshold"],
                          again["progressMarkAsFinishedThreshold"]), (body["token"], True, 50, 20))
        self.assertNotIn("hardcoverApiKey", again, "a credential of another service is never answered")
        stored = SERVED.sql("SELECT setting_value FROM user_settings WHERE user_id = ? AND setting_key = 'hardcoverApiKey'",
                            (SERVED.ids["reader"],))[0][0]
        self.assertNotIn("hc-key", stored, "kept sealed at rest")
        self.assertEqual(SERVED.sql("SELECT setting_value FROM user_settings WHERE user_id = ? AND "
                                    "setting_key = 'hardcoverSyncEnabled'", (SERVED.ids["reader"],)), [("false",)])
        # Leaving twoWayProgressSync out stores NULL again; the token never changes on a save.
        status, body = SERVED.api("PUT", "/api/v1/kobo-settings", {"syncEnabled": True}, token=t)
        self.assertEqual((body["twoWayProgressSync"], body["token"]), (None, type(self).token))
        self.assertEqual(SERVED.api("GET", "/api/v1/kobo-settings", token=t), (200, body))

    def test_02_refusals_of_settings_and_device(self):
        status, body = SERVED.api("GET", "/api/v1/kobo-settings", token=SERVED.tokens["nosync"])
        self.assertEqual(status, 403)
        self.assertIn("Kobo sync permission required", json.dumps(body))
        for method, path in (("PUT", "/api/v1/kobo-settings"), ("PUT", "/api/v1/kobo-settings/token")):
            status, body = SERVED.api(method, path, {"syncEnabled": True}, token=SERVED.tokens["nosync"])
            self.assertEqual(status, 403, path)
        self.assertEqual(SERVED.api("GET", "/api/v1/kobo-settings")[0], 401)

        status, headers, raw = KoboDevice(SERVED.port, "not-a-token").call("GET", "/library/sync")
        self.assertEqual((status, raw.decode()), (401, "Invalid Kobo token"))
        self.assertTrue(headers["content-type"].startswith("text/plain"))
        # A token whose user lost the right: refused, and the device is not bound to that user.
        SERVED.sql("INSERT INTO kobo_user_settings (user_id, token) VALUES (?, 'nosync-token')", (SERVED.ids["nosync"],))
        status, _, raw = KoboDevice(SERVED.port, "nosync-token", "NOSYNC-DEV").call("GET", "/library/sync")
        self.assertEqual((status, raw.decode()), (403, "Kobo sync permission required"))
        self.assertEqual(SERVED.sql("SELECT COUNT(*) FROM kobo_device WHERE hardware_id = 'NOSYNC-DEV'")[0][0], 0)
        # Paths the device router does not list go to its fallback, which authenticates like the
        # routes before anything is forwarded.
        status, _, raw = KoboDevice(SERVED.port, "not-a-token").call("GET", "/user/wishlist")
        self.assertEqual((status, raw.decode()), (401, "Invalid Kobo token"))

    def test_03_first_sync_pages_two_two_one(self):
        shelf = SERVED.sql("SELECT id FROM shelf WHERE user_id = ? AND name = 'Kobo'", (SERVED.ids["reader"],))[0][0]
        visible = [SERVED.books[f"Shelf Book {n}"] for n in range(1, 6)]
        for book in visible + [SERVED.books["Restricted Book"], SERVED.books["Elsewhere Book"]]:
            SERVED.sql("INSERT INTO book_shelf_mapping (book_id, shelf_id) VALUES (?, ?)", (book, shelf))
        # An ordinary shelf becomes a tag; a read status becomes a reading state.
        SERVED.sql("INSERT INTO shelf (user_id, name, icon) VALUES (?, 'Favourites', 'heart')", (SERVED.ids["reader"],))
        fav = SERVED.sql("SELECT id FROM shelf WHERE name = 'Favourites'")[0][0]
        SERVED.sql("INSERT INTO book_shelf_mapping (book_id, shelf_id) VALUES (?, ?), (?, ?)",
                   (visible[0], fav, SERVED.books["Later Book"], fav))
        SERVED.sql("INSERT INTO user_book_progress (user_id, book_id, read_status, read_status_modified_time) "
                   "VALUES (?, ?, 'READING', '2024-01-01 10:00:00')", (SERVED.ids["reader"], visible[1]))
        SERVED.store.reply = {"status": 200, "headers": {"x-kobo-synctoken": "STORE-RAW-1", "X-Kobo-Recent": "yes"},
                              "body": json.dumps([{"NewEntitlement": {"BookEntitlement": {"Id": "store-1"}}},
                                                  {"Unexpected": 1}])}
        SERVED.store.take_calls()

        device = self.reader()
        pages, final = device.full_sync()
        self.assertEqual([len([i for i in items if "NewEntitlement" in i and
                               i["NewEntitlement"]["BookEntitlement"]["Id"] != "store-1"]) for items, _ in pages],
                         [2, 2, 1])
        first, second, last = pages[0][1], pages[1][1], pages[2][1]
        t1, t2, t3 = (decode_token(h["x-kobo-synctoken"]) for h in (first, second, last))
        self.assertEqual((first.get("x-kobo-sync"), second.get("x-kobo-sync"), last.get("x-kobo-sync")),
                         ("continue", "continue", None))
        self.assertEqual(list(t1), ["ongoingSyncPointId"])
        self.assertEqual(t1, t2, "the same snapshot is paged")
        self.assertEqual(t3, {"lastSuccessfulSyncPointId": t1["ongoingSyncPointId"], "rawKoboSyncToken": "STORE-RAW-1"})
        listed = self.new_entitlements(pages)
        self.assertEqual(listed, sorted(visible), "every shelf book once, ascending; the restricted and the "
                                                  "unassigned library's book never")
        self.assertEqual(last.get("x-kobo-recent"), "yes", "the store's x-kobo- headers are taken over")

        for items, _ in pages[:2]:
            self.assertEqual(set(kinds(items)), {"NewEntitlement"}, "states and tags only on the last page")
        self.assertEqual(kinds(pages[2][0]), ["NewEntitlement", "ChangedReadingState", "ChangedTag", "NewEntitlement"])
        state = pages[2][0][1]["ChangedReadingState"]["ReadingState"]
        self.assertEqual(state["EntitlementId"], str(visible[1]))
        self.assertEqual(state["StatusInfo"]["Status"], "Reading")
        tag = pages[2][0][2]["ChangedTag"]["Tag"]
        self.assertEqual((tag["Id"], tag["Name"], tag["Items"]),
                         (f"FA-S-{fav}", "Favourites", [{"RevisionId": str(visible[0]), "Type": "ProductRevisionTagItem"}]))
        self.assertEqual(pages[2][0][3], {"NewEntitlement": {"BookEntitlement": {"Id": "store-1"}}})

        # The import gives ids in no fixed file order: the first entitlement is the lowest id's book.
        first_book = min(visible)
        payload = pages[0][0][0]["NewEntitlement"]
        md = payload["BookMetadata"]
        self.assertEqual(md["Title"], f"Shelf Book {visible.index(first_book) + 1}")
        self.assertEqual(md["Contributors"], ["Ann Author"])
        self.assertEqual(md["DownloadUrls"][0]["Url"],
                         f"http://kobo.example:{SERVED.port}/api/kobo/{type(self).token}/v1/books/{first_book}/download")
        self.assertEqual(md["DownloadUrls"][0]["Format"], "EPUB3", "no converter here: the plain EPUB is what is served")
        self.assertIs(md["IsSocialEnabled"], True)
        self.assertRegex(payload["BookEntitlement"]["Created"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")
        self.assertIn(b'"CurrentDisplayPrice":{"CurrencyCode":"USD","TotalAmount":0.0}', device.raws[0],
                      "whole doubles keep their fraction")
        device.sync_page(final)

        calls = SERVED.store.take_calls()
        self.assertEqual(len(calls), 2, "forwarded on the last page of each sync only")
        call = calls[0]
        self.assertEqual((call["method"], call["path"], call["body"]), ("GET", "/v1/library/sync", "{}"))
        self.assertNotIn("x-kobo-synctoken", call["headers"], "no store token known yet")
        self.assertEqual(calls[1]["headers"].get("x-kobo-synctoken"), "STORE-RAW-1")
        self.assertEqual((call["headers"].get("x-kobo-deviceid"), call["headers"].get("authorization"),
                          call["headers"].get("user-agent")), (DEVICE_ID, "Bearer device-auth", "Kobo Touch E2E"))
        self.assertNotEqual(call["headers"].get("host"), f"kobo.example:{SERVED.port}")
        self.assertNotIn(type(self).token, call["path"])
        self.assertEqual(SERVED.sql("SELECT user_id FROM kobo_device WHERE hardware_id = ?", (DEVICE_ID,)),
                         [(SERVED.ids["reader"],)])
        type(self).last_token = None
        SERVED.store.reply = None

    def settle(self):
        """A complete sync from scratch; returns its final token."""
        _, token = self.reader().full_sync()
        return token

    def test_04_changes_reach_the_device_once(self):
        device = self.reader()
        token = self.settle()
        # Nothing changed: tags only, and the last snapshot moves on.
        pages, after = device.full_sync(token)
        self.assertEqual(len(pages), 1)
        self.assertEqual(kinds(pages[0][0]), ["ChangedTag"])
        self.assertNotEqual(decode_token(after)["lastSuccessfulSyncPointId"], decode_token(token)["lastSuccessfulSyncPointId"])
        old_snapshot = decode_token(token)["lastSuccessfulSyncPointId"]
        self.assertEqual(SERVED.sql("SELECT COUNT(*) FROM kobo_library_snapshot WHERE id = ?", (old_snapshot,))[0][0], 0,
                         "the previous snapshot is dropped when the sync completes")

        book1, book2, book3 = (SERVED.books[f"Shelf Book {n}"] for n in (1, 2, 3))
        # A book of its own, on the shelf and on the device, to be deleted for good.
        doomed = self.import_onto_the_shelf("for-good", "Deleted For Good", 1)
        pages, after = device.full_sync(after)
        self.assertIn(doomed, self.new_entitlements(pages))

        def delete_for_good():
            status, body = SERVED.api("DELETE", f"/api/v1/books?ids={doomed}", token=SERVED.tokens["boss"])
            self.assertEqual(status, 200, body)
            self.assertEqual(SERVED.sql("SELECT COUNT(*) FROM book WHERE id = ?", (doomed,))[0][0], 0)

        cases = (
            ("metadata edit", lambda: SERVED.sql(f"UPDATE book SET metadata_updated_at = '2030-01-01 00:00:00' WHERE id = {book1}"),
             "ChangedProductMetadata", book1, None),
            ("off the shelf", lambda: SERVED.sql(f"DELETE FROM book_shelf_mapping WHERE book_id = {book2} AND shelf_id = "
                                                 f"(SELECT id FROM shelf WHERE name = 'Kobo')"), "ChangedEntitlement", book2, True),
            ("soft delete", lambda: SERVED.sql(f"UPDATE book SET deleted = 1 WHERE id = {book3}"), "ChangedEntitlement", book3,
             False),
            # Its snapshot rows go with the book: what the device was given is still told gone.
            ("deleted for good", delete_for_good, "ChangedEntitlement", doomed, False),
        )
        for why, change, kind, book, cover in cases:
            change()
            pages, after = device.full_sync(after)
            entitlements = [i for items, _ in pages for i in items if kind in i]
            self.assertEqual(len(entitlements), 1, why)
            self.assertEqual(book_id_of(entitlements[0]), book, why)
            if kind == "ChangedEntitlement":
                payload = entitlements[0][kind]
                self.assertTrue(payload["BookEntitlement"]["IsRemoved"], why)
                self.assertEqual("CoverImageId" in payload["BookMetadata"], cover, why)
                self.assertNotIn("ReadingState", payload, why)
            # Sent once: the next sync has nothing for it.
            pages, after = device.full_sync(after)
            self.assertEqual([k for items, _ in pages for k in kinds(items) if k != "ChangedTag"], [], why)

    def test_05_token_cases_start_over_or_resume(self):
        device = self.reader()
        visible = len(self.settle_books())
        valid_full = self.new_entitlements(device.full_sync(None)[0])
        self.assertEqual(len(valid_full), visible)
        cases = (("empty value", ""), ("prefix alone", PREFIX), ("no padding", PREFIX + "e30"),
                 ("lower-case prefix", "folioark." + base64.b64encode(b"{}").decode()))
        for why, value in cases:
            SERVED.store.take_calls()
            pages, final = device.full_sync(value)
            self.assertEqual(len(self.new_entitlements(pages)), visible, why)
            token = decode_token(final)
            if why in ("empty value", "lower-case prefix"):
                self.assertEqual(token.get("rawKoboSyncToken"), value, why + ": kept as the store's token")
                if value:
                    self.assertEqual(SERVED.store.take_calls()[-1]["headers"].get("x-kobo-synctoken"), value, why)
            else:
                self.assertNotIn("rawKoboSyncToken", token, why)
        # Another user's ongoing snapshot is not taken over: that user's device starts afresh.
        first_items, headers = device.sync_page(None)
        mine = decode_token(headers["x-kobo-synctoken"])
        self.assertIn("ongoingSyncPointId", mine)
        status, other = SERVED.api("PUT", "/api/v1/kobo-settings", {"syncEnabled": True}, token=SERVED.tokens["other"])
        self.assertEqual(status, 200)
        other_device = KoboDevice(SERVED.port, other["token"], "OTHER-DEV")
        pages, _ = other_device.full_sync(encode_token({"ongoingSyncPointId": mine["ongoingSyncPointId"]}))
        self.assertEqual(self.new_entitlements(pages), [], "the other user's Kobo shelf is empty")
        # The reader's interrupted sync resumes where it stopped.
        pages, _ = device.full_sync(headers["x-kobo-synctoken"])
        self.assertEqual(sorted(self.new_entitlements(pages) + [book_id_of(i) for i in first_items]),
                         sorted(valid_full))

    def test_05b_a_white_space_variant_of_the_shelf_name_keeps_the_library(self):
        device = self.reader()
        token = self.settle()
        visible = sorted(b for (b,) in self.settle_books())
        self.assertGreater(len(visible), 1)
        shelf = SERVED.sql("SELECT id FROM shelf WHERE user_id = ? AND name = 'Kobo'", (SERVED.ids["reader"],))[0][0]
        try:
            # As a phone keyboard types it: a no-break space, or an ideographic one in front.
            for name in ("Kobo\u00a0", "\u3000KOBO"):
                status, body = SERVED.api("PUT", f"/api/v1/shelves/{shelf}", {"name": name, "icon": "pi pi-tablet"},
                                          token=SERVED.tokens["reader"])
                self.assertEqual(status, 200, body)
                pages, token = device.full_sync(token)
                items = [i for page, _ in pages for i in page]
                self.assertEqual([k for k in kinds(items) if k != "ChangedTag"], [], f"{name!r}: nothing leaves the device")
                self.assertNotIn(f"FA-S-{shelf}", [i["ChangedTag"]["Tag"]["Id"] for i in items],
                                 f"{name!r}: the Kobo shelf is the library, not a tag")
                self.assertEqual(sorted(self.new_entitlements(device.full_sync(None)[0])), visible,
                                 f"{name!r}: a sync from scratch lists every book")
        finally:
            SERVED.sql("UPDATE shelf SET name = 'Kobo' WHERE id = ?", (shelf,))

    def test_05c_the_metadata_endpoint_tells_what_the_sync_tells(self):
        device = self.reader()
        token = self.settle()
        book = SERVED.books["Shelf Book 1"]
        # Numbers that are not decimal digits (a vulgar fraction, a superscript, a Roman numeral)
        # belong in the slug as letters do.
        SERVED.sql("UPDATE book_metadata SET title = 'Vol ½ Act² Ⅻ: Ende' WHERE book_id = ?", (book,))
        SERVED.sql("UPDATE book SET metadata_updated_at = '2031-01-01 00:00:00' WHERE id = ?", (book,))
        try:
            pages, token = device.full_sync(token)
            changed = [i["ChangedProductMetadata"] for items, _ in pages for i in items if "ChangedProductMetadata" in i]
            self.assertEqual([book_id_of({"x": c}) for c in changed], [book])
            synced = changed[0]["BookMetadata"]
            status, _, raw = device.call("GET", f"/library/{book}/metadata")
            self.assertEqual(status, 200, raw)
            record = json.loads(raw)[0]
            self.assertEqual(synced["Slug"], "vol-½-act²-ⅻ--ende")
            for key in ("Slug", "DownloadUrls", "IsSocialEnabled", "Title"):
                self.assertEqual(record[key], synced[key], key)
            self.assertIs(record["IsSocialEnabled"], True)
        finally:
            SERVED.sql("UPDATE book_metadata SET title = 'Shelf Book 1' WHERE book_id = ?", (book,))

    def settle_books(self):
        return SERVED.sql(
            "SELECT DISTINCT b.id FROM book b JOIN book_shelf_mapping m ON m.book_id = b.id JOIN shelf s ON s.id = m.shelf_id "
            "WHERE s.name = 'Kobo' AND s.user_id = ? AND b.deleted IS NOT 1 AND b.library_id = 1 AND b.id <> ?",
            (SERVED.ids["reader"], SERVED.books["Restricted Book"]))

    @staticmethod
    def new_entitlements(pages):
        return [book_id_of(i) for items, _ in pages for i in items
                if "NewEntitlement" in i and i["NewEntitlement"]["BookEntitlement"]["Id"].isdigit()]

    def test_06_store_answers_and_failures(self):
        device = self.reader()
        SERVED.store.reply = {"status": 200, "headers": {"x-kobo-synctoken": "STORE-RAW-2"}, "body": "[]"}
        token = self.settle()
        raw_before = decode_token(token).get("rawKoboSyncToken")
        self.assertEqual(raw_before, "STORE-RAW-2")
        SERVED.store.reply = {"status": 200, "headers": {"X-Kobo-Sync": "CONTINUE"}, "body": json.dumps({"not": "a list"})}
        items, headers = device.sync_page(token)
        self.assertEqual(headers.get("x-kobo-sync"), "continue", "the store's continue, in any case, continues")
        self.assertEqual(kinds(items), ["ChangedTag"], "an object body adds nothing")
        SERVED.store.reply = {"drop": True}
        items, headers = device.sync_page(headers["x-kobo-synctoken"])
        self.assertEqual(kinds(items), ["ChangedTag"], "the store failing: the local answer alone")
        self.assertIsNone(headers.get("x-kobo-sync"))
        self.assertEqual(decode_token(headers["x-kobo-synctoken"]).get("rawKoboSyncToken"), raw_before)
        # Forwarding switched off: the store hears nothing.
        SERVED.store.reply = None
        SERVED.sql("INSERT INTO app_settings (category, name, val) VALUES ('kobo_conversion', 'forward_to_kobo_store', 'false')")
        SERVED.store.take_calls()
        device.full_sync(None)
        self.assertEqual(SERVED.store.take_calls(), [])
        SERVED.sql("DELETE FROM app_settings WHERE name = 'forward_to_kobo_store'")

    def test_07_sync_switch_and_token_regeneration(self):
        t = SERVED.tokens["reader"]
        reader = SERVED.ids["reader"]
        (shelf, placed), = SERVED.sql(
            "SELECT s.id, (SELECT COUNT(*) FROM book_shelf_mapping m JOIN book b ON b.id = m.book_id "
            "WHERE m.shelf_id = s.id AND COALESCE(b.deleted, 0) = 0) FROM shelf s WHERE s.user_id = ? AND s.name = 'Kobo'",
            (reader,))
        self.assertGreater(placed, 0, "the shelf holds books when sync is turned off")
        books = SERVED.sql("SELECT COUNT(*) FROM book")[0][0]
        status, body = SERVED.api("PUT", "/api/v1/kobo-settings", {"syncEnabled": False}, token=t)
        self.assertEqual((status, body["syncEnabled"]), (200, False))
        self.assertEqual(SERVED.sql("SELECT COUNT(*) FROM shelf WHERE user_id = ? AND name = 'Kobo'",
                                    (reader,))[0][0], 0, "turning sync off drops the Kobo shelf")
        self.assertEqual(SERVED.sql("SELECT COUNT(*) FROM book_shelf_mapping WHERE shelf_id = ?", (shelf,))[0][0], 0)
        self.assertEqual(SERVED.sql("SELECT COUNT(*) FROM book")[0][0], books, "the books stay")
        # The answer and the audit log say what went.
        said = (f'Kobo sync turned off: deleted the shelf "Kobo" and the placement of the {placed} book(s) on it; the '
                "books stay in their libraries")
        self.assertEqual(body["shelfRemoved"], said)
        self.assertEqual(SERVED.sql("SELECT username, action, entity_type, entity_id, description FROM audit_log "
                                    "WHERE action = 'SHELF_DELETED' AND entity_id = ?", (shelf,)),
                         [("reader", "SHELF_DELETED", "Shelf", shelf, said)])
        status, again = SERVED.api("PUT", "/api/v1/kobo-settings", {"syncEnabled": False}, token=t)
        self.assertNotIn("shelfRemoved", again, "only the answer that removed the shelf says so")
        status, headers, raw = self.reader().call("GET", "/library/sync")
        self.assertEqual((status, json.loads(raw)), (200, []))
        self.assertNotIn("x-kobo-synctoken", headers)
        status, body = SERVED.api("PUT", "/api/v1/kobo-settings/token", token=t)
        self.assertEqual(status, 200)
        self.assertEqual(body["syncEnabled"], False, "a new token keeps the settings")
        self.assertNotEqual(body["token"], type(self).token)
        self.assertEqual(SERVED.sql("SELECT COUNT(*) FROM shelf WHERE user_id = ? AND name = 'Kobo'",
                                    (SERVED.ids["reader"],))[0][0], 1, "the shelf comes back with a new token")
        status, _, raw = self.reader().call("GET", "/library/sync")
        self.assertEqual((status, raw.decode()), (401, "Invalid Kobo token"), "the old token is cut off")
        SERVED.old_tokens.append(type(self).token)
        type(self).token = body["token"]

    def test_08_an_administrator_reaches_every_library(self):
        status, body = SERVED.api("PUT", "/api/v1/kobo-settings", {"syncEnabled": True}, token=SERVED.tokens["boss"])
        self.assertEqual(status, 200, body)
        shelf = SERVED.sql("SELECT id FROM shelf WHERE user_id = ? AND name = 'Kobo'", (SERVED.ids["boss"],))[0][0]
        for title in ("Elsewhere Book", "Restricted Book"):
            SERVED.sql("INSERT INTO book_shelf_mapping (book_id, shelf_id) VALUES (?, ?)", (SERVED.books[title], shelf))
        pages, _ = KoboDevice(SERVED.port, body["token"], "BOSS-DEV").full_sync()
        self.assertEqual(self.new_entitlements(pages),
                         sorted([SERVED.books["Elsewhere Book"], SERVED.books["Restricted Book"]]),
                         "no library assignment and no restriction of another user applies")

    def import_onto_the_shelf(self, name, title, library):
        """A new book of `library`, imported beside the server and put on the reader's Kobo shelf."""
        drop = os.path.join(SERVED.tmp, name)
        os.makedirs(drop)
        make_epub(os.path.join(drop, f"{name}.epub"), title)
        SERVED.cli("import", drop, "--library", str(library))
        book = SERVED.sql("SELECT book_id FROM book_metadata WHERE title = ?", (title,))[0][0]
        SERVED.sql("INSERT OR IGNORE INTO book_shelf_mapping (book_id, shelf_id) SELECT ?, id FROM shelf "
                   "WHERE user_id = ? AND name = 'Kobo'", (book, SERVED.ids["reader"]))
        return book

    def test_08b_a_library_deleted_with_its_books_leaves_the_device(self):
        reader = SERVED.ids["reader"]
        status, body = SERVED.api("PUT", "/api/v1/kobo-settings", {"syncEnabled": True}, token=SERVED.tokens["reader"])
        self.assertEqual(status, 200, body)
        SERVED.sql("INSERT INTO library (id, name, icon) VALUES (3, 'Doomed', 'book')")
        SERVED.sql("INSERT INTO library_path (id, library_id, path) VALUES (3, 3, '/doomed')")
        SERVED.sql("INSERT INTO user_library_mapping (user_id, library_id) VALUES (?, 3)", (reader,))
        doomed = self.import_onto_the_shelf("doomed", "Doomed Book", 3)
        device = self.reader()
        pages, token = device.full_sync()
        self.assertIn(doomed, self.new_entitlements(pages))
        status, body = SERVED.api("DELETE", "/api/v1/libraries/3?deleteBooks=true", token=SERVED.tokens["boss"])
        self.assertIn(status, (200, 204), body)
        self.assertEqual(SERVED.sql("SELECT COUNT(*) FROM book WHERE id = ?", (doomed,))[0][0], 0)
        pages, token = device.full_sync(token)
        removed = [i["ChangedEntitlement"] for items, _ in pages for i in items if "ChangedEntitlement" in i]
        self.assertEqual([book_id_of({"ChangedEntitlement": r}) for r in removed], [doomed])
        self.assertTrue(removed[0]["BookEntitlement"]["IsRemoved"])
        pages, _ = device.full_sync(token)
        self.assertEqual([k for items, _ in pages for k in kinds(items) if k.endswith("Entitlement")], [], "told once")

    def test_09_the_token_never_reaches_the_log(self):
        with open(SERVED.log_path, errors="replace") as f:
            log = f.read()
        self.assertIn("/api/kobo/", log, "the device's requests are traced")
        tokens = [row[0] for row in SERVED.sql("SELECT token FROM kobo_user_settings")] + SERVED.old_tokens
        self.assertGreater(len(tokens), 2)
        for token in tokens:
            self.assertNotIn(token, log)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        raise SystemExit("usage: kobo_sync_e2e_test.py FOLIOARK_EXECUTABLE")
    EXE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
