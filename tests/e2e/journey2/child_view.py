"""The child's view, walked by the clients a child's devices speak: a Komga-speaking comic app and an
OPDS e-reader app (both with the child's OPDS account), a Kobo e-reader syncing its shelf, and the
web client's JSON routes. The restricted book (hidden by a tag restriction in the child's own
library) and the book of the library the child cannot see must be absent from every listing,
search, facet, statistic, feed and sync, and every download of them by id must be refused; the
same routes must answer for a book the child may see, so that no refusal is vacuous.
"""

import json
import os
import sys
import urllib.parse

from catalogue import opds_account

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "komga"))
from komga_client_test import KomgaClient  # noqa: E402
from kobo_device import KoboDevice, book_id_of  # noqa: E402
from opds_walk import Walk  # noqa: E402

HIDDEN = ("restricted", "other")
VISIBLE = ("epub", "pdf", "cbz", "m4b")


def hidden_words(j):
    """Texts that only the hidden books carry: their titles and their authors."""
    return [j.books["restricted"].title, "Iris Vey", j.books["other"].title, "Pat Ledger"]


def check_absent(j, what, raw):
    text = raw if isinstance(raw, str) else json.dumps(raw) if not isinstance(raw, bytes) else raw.decode(errors="replace")
    leaked = [w for w in hidden_words(j) if w in text]
    j.check(not leaked, f"{what} shows the child {leaked}: {text[:600]}")
    return text


def visible_ids(j):
    return {j.books[k].id for k in VISIBLE}


def json_routes(j):
    j.step("the child's JSON listings, search, facets and statistics")
    books = j.expect(200, "GET", "/api/v1/books", j.child)
    j.check({b["id"] for b in books} == visible_ids(j), f"the child's books: {[b['id'] for b in books]}")
    page = j.expect(200, "GET", "/api/v1/books/page?size=50", j.child)
    check_absent(j, "the browse page", page)
    j.check(page["page"]["totalElements"] == len(VISIBLE), f"the browse page counts {page['page']}")
    for term, found in (("garden", False), ("accounts", False), ("vey", False), ("pond", True)):
        answer = j.expect(200, "GET", f"/api/v1/books/page?query={term}", j.child)
        j.check((answer["page"]["totalElements"] > 0) == found, f"browse for {term!r}: {answer['page']}")
        text = check_absent(j, f"search for {term!r}", j.expect(200, "GET", f"/api/v1/search?q={term}", j.child))
        j.check(("Pond Life" in text) == found, f"search for {term!r}: {text[:400]}")
    ids = j.expect(200, "GET", "/api/v1/books/ids", j.child)
    ids = ids.get("ids", ids) if isinstance(ids, dict) else ids
    j.check(set(ids) == visible_ids(j), f"the child's book ids: {ids}")
    facets = check_absent(j, "the facets", j.expect(200, "GET", "/api/v1/books/facets", j.child))
    j.check("Noor Reed" in facets, f"the facets name no visible author: {facets[:400]}")
    j.check(j.restricted_tag not in facets, "the facets name the restricted tag")
    check_absent(j, "the counts", j.expect(200, "GET", "/api/v1/books/counts", j.child))
    check_absent(j, "the authors", j.expect(200, "GET", "/api/v1/authors", j.child))
    check_absent(j, "the series", j.expect(200, "GET", "/api/v1/series", j.child))
    libraries = j.expect(200, "GET", "/api/v1/libraries", j.child)
    j.check([lib["id"] for lib in libraries] == [j.library_id], f"the child's libraries: {libraries}")
    child_summary = j.expect(200, "GET", "/api/v1/library-stats/summary", j.child)
    admin_summary = j.expect(200, "GET", "/api/v1/library-stats/summary", j.admin)
    check_absent(j, "the library statistics", child_summary)
    j.check(child_summary.get("totalBooks") == len(VISIBLE) and admin_summary.get("totalBooks") == len(j.books),
            f"book counts of the statistics: child {child_summary}, admin {admin_summary}")
    for route in ("page-count", "publication-years", "metadata-score", "author-universe", "top-items?type=authors",
                  "top-items?type=tags"):
        text = check_absent(j, f"the statistics {route}",
                            j.expect(200, "GET", f"/api/v1/library-stats/{route}", j.child))
        j.check(j.restricted_tag not in text, f"the statistics {route} name the restricted tag")
    authors = check_absent(j, "the top authors", j.expect(200, "GET", "/api/v1/library-stats/top-items?type=authors",
                                                          j.child))
    j.check("Noor Reed" in authors, f"the top authors name no visible author: {authors[:300]}")


def komga_app(j):
    j.step("a Komga-speaking app with the child's account")
    j.expect(200, "PUT", "/api/v1/settings", j.admin, [{"name": "KOMGA_API_ENABLED", "value": True}])
    user, password = opds_account(j, j.child)
    app = KomgaClient(j.instance.port, user, password)
    libraries = app.libraries()
    j.check([str(lib["id"]) for lib in libraries] == [str(j.library_id)], f"Komga libraries: {libraries}")
    status, _, books = app.get("/v1/books?size=100")
    j.check(status == 200, f"Komga books: {status}")
    check_absent(j, "the Komga book list", books)
    titles = {b.get("metadata", {}).get("title") or b.get("name") for b in books["content"]}
    j.check("Kite Patrol 1" in titles or any("Kite Patrol" in (t or "") for t in titles), f"Komga books: {titles}")
    j.check(books.get("totalElements") == len(VISIBLE), f"Komga counts {books.get('totalElements')} books")
    status, _, series = app.get("/v1/series?size=100")
    check_absent(j, "the Komga series", series)
    for sid in [s["id"] for s in series["content"]]:
        status, _, in_series = app.get(f"/v1/series/{sid}/books")
        check_absent(j, f"the Komga series {sid}", in_series)
    for term in ("garden", "Night"):
        status, _, found = app.get(f"/v1/series?search={urllib.parse.quote(term)}")
        check_absent(j, f"the Komga search {term!r}", found)
    status, _, other_lib = app.raw(f"/v1/libraries/{j.other_library_id}")
    j.check(status in (403, 404), f"Komga library the child cannot see: {status}")
    return app


def opds_app(j):
    j.step("an OPDS app with the child's account")
    user, password = opds_account(j, j.child)
    walk = Walk(j.base + "/api/v1/opds", user, password).crawl()
    for url, feed in walk.feeds:
        check_absent(j, f"the OPDS feed {url}", json.dumps([e.get("title", "") for e in feed.entries] +
                                                          [a.get("name", "") for e in feed.entries
                                                           for a in e.get("authors", [])]))
    j.check(set(walk.titles()) == {j.books[k].title for k in VISIBLE}, f"OPDS titles: {walk.titles()}")
    for term in ("Garden", "Accounts", "Vey"):
        status, _, body = walk.fetch(j.base + "/api/v1/opds/catalog?q=" + urllib.parse.quote(term))
        j.check(status == 200, f"OPDS search {term!r}: {status}")
        check_absent(j, f"the OPDS search {term!r}", body)
    status, _, body = walk.fetch(j.base + "/api/v1/opds/catalog?q=Pond")
    j.check(b"Pond Life" in body, f"the OPDS search finds no visible book: {body[:300]!r}")
    return walk


def kobo_device(j):
    j.step("a Kobo e-reader of the child syncs")
    settings = j.expect(200, "PUT", "/api/v1/kobo-settings", j.child, {"syncEnabled": True})
    device = KoboDevice(j.instance.port, settings["token"], device_id="KOBO-CHILD-0001")
    # The child tries to put the hidden EPUBs on the Kobo shelf; only what the child may see gets there.
    shelves = j.expect(200, "GET", "/api/v1/shelves", j.child)
    kobo_shelf = next(s for s in shelves if s["name"] == "Kobo")
    for key in HIDDEN:
        status, body = j.api("POST", f"/api/v1/shelves/{kobo_shelf['id']}/books/bulk", j.child,
                             {"add": [j.books[key].id]})
        j.check(status in (403, 404), f"the child put the {key} book on a shelf: {status} {body}")
    j.expect(200, "POST", f"/api/v1/shelves/{kobo_shelf['id']}/books/bulk", j.child, {"add": [j.books["epub"].id]})
    pages, _ = device.full_sync()
    items = [item for page, _ in pages for item in page]
    synced = {book_id_of(item) for item in items if "NewEntitlement" in item or "ChangedEntitlement" in item}
    check_absent(j, "the Kobo sync", [item for page, _ in pages for item in page])
    j.check(synced == {j.books["epub"].id}, f"the child's Kobo synced {synced}")
    return settings["token"]


def downloads_refused(j, komga, walk, kobo_token):
    j.step("downloads of the hidden books by id are refused")
    routes = [  # (what, fetch(book id) -> (status, body))
        ("book details", lambda i: j.request("GET", f"/api/v1/books/{i}", j.child)[::2]),
        ("download", lambda i: j.request("GET", f"/api/v1/books/{i}/download", j.child)[::2]),
        ("content", lambda i: j.request("GET", f"/api/v1/books/{i}/content", j.child)[::2]),
        ("EPUB reader", lambda i: j.request("GET", f"/api/v1/epub/{i}/info", j.child)[::2]),
        ("cover", lambda i: j.request("GET", f"/api/v1/media/book/{i}/cover", j.child)[::2]),
        ("OPDS download", lambda i: walk.fetch(f"{j.base}/api/v1/opds/{i}/download")[::2]),
        ("Komga book", lambda i: komga.raw(f"/v1/books/{i}")[::2]),
        ("Komga file", lambda i: komga.raw(f"/v1/books/{i}/file")[::2]),
        ("Kobo download", lambda i: j.request("GET", f"/api/kobo/{kobo_token}/v1/books/{i}/download",
                                              headers={"x-kobo-deviceid": "KOBO-CHILD-0001"})[::2]),
    ]
    with open(j.books["restricted"].path, "rb") as f:
        restricted_bytes = f.read()
    for what, fetch in routes:
        status, body = fetch(j.books["epub"].id)
        j.check(status == 200, f"{what} of a book the child may see: {status} {body[:200]!r}")
        for key in HIDDEN:
            status, body = fetch(j.books[key].id)
            j.check(status in (403, 404), f"{what} of the {key} book answered the child {status}")
            j.check(restricted_bytes[:64] not in body and b"Night Garden" not in body,
                    f"{what} of the {key} book carries it")


def child_view(j):
    json_routes(j)
    komga = komga_app(j)
    walk = opds_app(j)
    token = kobo_device(j)
    downloads_refused(j, komga, walk, token)
