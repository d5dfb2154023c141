"""A household of Kobos on one account, spoken by the device client of support/kobo_device.py.

One reader's Kobo shelf holds 40 books, sent 5 a page. Checked: a dozen devices paging their
first sync at once, taken page by page in turn (the order that makes every new sync start while
all the others page theirs) and then again from threads, each end with every book exactly once;
fourteen devices that synced an unchanged shelf are sent nothing again; a user's 21st device id
takes the place of the device whose last call is oldest, whose highlights are then refused (so
that it keeps them) until its next sync signs it in again.

The books are EPUBs made with zipfile and imported by `folioark import`; forwarding to the
vendor's store is off, so nothing leaves the machine.
"""

import http.client
import json
import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import served  # noqa: E402
from kobo_device import KoboDevice, book_id_of  # noqa: E402
from served import make_epub  # noqa: E402

EXE = None
BOOKS = 40
PAGE = 5


class Served(served.Instance):
    def __init__(self):
        super().__init__(EXE, "folioark-kobo-devices-", {
            "JWT_SECRET": "kobo-devices-e2e-secret-0123456789abcdefghijklmnopq", "KOBO_SYNC_PAGE_SIZE": str(PAGE),
            "LOG_LEVEL": "warn"})
        self.env["KEPUBIFY_PATH"] = os.path.join(self.tmp, "no-converter")

    def start(self):
        shelf_books = os.path.join(self.tmp, "books")
        os.makedirs(shelf_books)
        for n in range(BOOKS):
            make_epub(os.path.join(shelf_books, f"book{n:02d}.epub"), f"Household Book {n:02d}")
        self.cli("db", "migrate")
        self.sql("INSERT INTO library (id, name, icon) VALUES (1, 'Home', 'book')")
        self.sql("INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/home')")
        self.cli("import", shelf_books, "--library", "1")
        self.books = sorted(row[0] for row in self.sql("SELECT id FROM book"))
        assert len(self.books) == BOOKS, self.books
        self.sql("INSERT INTO app_settings (category, name, val) VALUES ('kobo_conversion', 'forward_to_kobo_store', 'false')")
        self.serve()
        self.tokens = {}
        self.user_ids = {}
        for name in ("family", "gadgets"):
            self.cli("user", "add", name, "--password", name + "-pass-1")
            (user,), = self.sql("SELECT id FROM users WHERE username = ?", (name,))
            self.user_ids[name] = user
            self.sql("UPDATE user_permissions SET permission_sync_kobo = 1 WHERE user_id = ?", (user,))
            self.sql("INSERT INTO user_library_mapping (user_id, library_id) VALUES (?, 1)", (user,))
            status, body = self.api("PUT", "/api/v1/kobo-settings", {"syncEnabled": True, "autoAddToShelf": False},
                                    token=self.login(name, name + "-pass-1"))
            assert status == 200, body
            self.tokens[name] = body["token"]
            self.sql("INSERT INTO book_shelf_mapping (book_id, shelf_id) SELECT b.id, s.id FROM book b, shelf s "
                     "WHERE s.user_id = ? AND s.name = 'Kobo'", (user,))


SERVED = None


def setUpModule():
    global SERVED
    SERVED = served.started(Served())


def tearDownModule():
    if SERVED:
        SERVED.stop_server()
        SERVED.close()


class Reader:
    """One device's sync, a page at a time: the books it was sent and where it stands."""

    def __init__(self, device_id, user="family"):
        self.device = KoboDevice(SERVED.port, SERVED.tokens[user], device_id)
        self.token = None
        self.sent = []
        self.entitlements = 0
        self.done = False

    def page(self):
        items, headers = self.device.sync_page(self.token)
        self.token = headers["x-kobo-synctoken"]
        for item in items:
            kind = next(iter(item))
            if kind.endswith("Entitlement") or kind == "ChangedProductMetadata":
                self.entitlements += 1
            if kind == "NewEntitlement":
                self.sent.append(book_id_of(item))
        self.done = headers.get("x-kobo-sync") != "continue"

    def sync(self):
        """A whole sync from where the device stands, bounded in pages."""
        self.done = False
        for _ in range(3 * BOOKS // PAGE):
            self.page()
            if self.done:
                return
        raise AssertionError(f"{self.device.device_id}: the sync did not end")


def in_turn(readers):
    """Each reader's next page in turn until every sync has ended: every new snapshot is made
    while all the others are paged."""
    for reader in readers:
        reader.done = False
    for _ in range(3 * BOOKS // PAGE):
        waiting = [r for r in readers if not r.done]
        if not waiting:
            return
        for reader in waiting:
            reader.page()
    raise AssertionError("the syncs did not end")


class ManyDevices(unittest.TestCase):
    def test_a_dozen_first_syncs_paged_in_turn_each_get_the_whole_shelf_once(self):
        readers = [Reader(f"KOBO-TURN-{n:02d}") for n in range(12)]
        in_turn(readers)
        for reader in readers:
            self.assertEqual(sorted(reader.sent), SERVED.books, reader.device.device_id)
            self.assertEqual(len(reader.sent), BOOKS, f"{reader.device.device_id} was made to start over")

    def test_a_dozen_first_syncs_at_once_from_threads_each_get_the_whole_shelf_once(self):
        readers = [Reader(f"KOBO-THREAD-{n:02d}") for n in range(12)]
        failures = []

        def run(reader):
            try:
                reader.sync()
            except BaseException as e:  # noqa: BLE001 - reported below
                failures.append(f"{reader.device.device_id}: {e!r}")
        threads = [threading.Thread(target=run, args=(r,)) for r in readers]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=600)
        self.assertFalse(any(t.is_alive() for t in threads), "a sync never ended")
        self.assertEqual(failures, [])
        for reader in readers:
            self.assertEqual(sorted(reader.sent), SERVED.books, reader.device.device_id)

    def test_fourteen_devices_syncing_an_unchanged_shelf_are_sent_nothing_again(self):
        readers = [Reader(f"KOBO-AGAIN-{n:02d}") for n in range(14)]
        in_turn(readers)
        for reader in readers:
            self.assertEqual(sorted(reader.sent), SERVED.books)
            reader.sent, reader.entitlements = [], 0
        # Every device starts its next sync before any has finished it.
        in_turn(readers)
        for reader in readers:
            self.assertEqual(reader.entitlements, 0, f"{reader.device.device_id} was sent the shelf again")
        # What a device keeps on the server is its own last sync, and no more.
        (snapshots,), = SERVED.sql("SELECT COUNT(*) FROM kobo_library_snapshot WHERE user_id = ? AND device IS NOT NULL",
                                   (SERVED.user_ids["family"],))
        self.assertLessEqual(snapshots, 20)


class DeviceBound(unittest.TestCase):
    """The gadgets account binds 20 devices (the bound), then a 21st."""

    def patch(self, device_id, ident):
        # The reading-services call, at the site root and with no token: the device id alone.
        conn = http.client.HTTPConnection("127.0.0.1", SERVED.port, timeout=30)
        item = {"id": ident, "highlightedText": "Household Book", "clientLastModifiedUtc": "2024-05-01T12:00:00Z"}
        conn.request("PATCH", f"/api/v3/content/{SERVED.books[0]}/annotations",
                     body=json.dumps({"updatedAnnotations": [item]}),
                     headers={"x-kobo-deviceid": device_id, "Content-Type": "application/json",
                              "Authorization": "Bearer kobo-session"})
        resp = conn.getresponse()
        raw = resp.read()
        conn.close()
        return resp.status, raw

    def kept(self):
        return [ident for ident, in SERVED.sql("SELECT external_id FROM annotation WHERE user_id = ? ORDER BY external_id",
                                               (SERVED.user_ids["gadgets"],))]

    def bound(self):
        return [d for d, in SERVED.sql("SELECT hardware_id FROM kobo_device WHERE user_id = ? ORDER BY hardware_id",
                                       (SERVED.user_ids["gadgets"],))]

    def test_a_21st_device_takes_the_place_of_the_one_unused_longest(self):
        user = SERVED.user_ids["gadgets"]
        devices = [f"GADGET-{n:02d}" for n in range(21)]
        for device_id in devices[:20]:
            status, _, raw = KoboDevice(SERVED.port, SERVED.tokens["gadgets"], device_id).call("GET", "/initialization")
            self.assertEqual(status, 200, raw)
        self.assertEqual(self.bound(), devices[:20])
        # GADGET-07 was last used yesterday, the others today.
        SERVED.sql("UPDATE kobo_device SET last_seen_at = datetime('now', '-1 day') WHERE hardware_id = 'GADGET-07'")

        newest = Reader(devices[20], "gadgets")
        newest.sync()
        self.assertEqual(sorted(newest.sent), SERVED.books)
        self.assertEqual(self.bound(), sorted(devices[:7] + devices[8:21]), "GADGET-07 gave its place")
        self.assertEqual(self.patch(devices[20], "h-newest")[0], 204)
        self.assertEqual(self.kept(), ["h-newest"])

        # The device that gave way is refused, so that it keeps its highlight and sends it again.
        status, raw = self.patch("GADGET-07", "h-old")
        self.assertEqual(status, 409, raw)
        self.assertEqual(self.kept(), ["h-newest"])
        # Its next sync signs it in again, in place of the one unused longest now.
        SERVED.sql("UPDATE kobo_device SET last_seen_at = datetime('now', '-2 day') WHERE hardware_id = 'GADGET-03'")
        Reader("GADGET-07", "gadgets").sync()
        self.assertIn("GADGET-07", self.bound())
        self.assertNotIn("GADGET-03", self.bound())
        self.assertEqual(len(self.bound()), 20)
        self.assertEqual(self.patch("GADGET-07", "h-old")[0], 204)
        self.assertEqual(self.kept(), ["h-newest", "h-old"])
        (user_devices,), = SERVED.sql("SELECT COUNT(*) FROM kobo_device WHERE user_id = ?", (user,))
        self.assertEqual(user_devices, 20)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        raise SystemExit("usage: kobo_devices_e2e_test.py FOLIOARK_EXECUTABLE")
    EXE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
