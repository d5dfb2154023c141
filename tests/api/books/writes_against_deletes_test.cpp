// The routes that write a row naming a book, a file, a library, a library path, a shelf or a
// user, each raced against the delete of what it names, over real HTTP. The race is lined up
// without luck: the test holds the catalogue's writer, sends the write, waits until it queues
// for the writer (its checks are done by then), deletes the row on the held connection and
// only then lets go. The write then answers 404 naming what went (or the refusal the route
// gives for an id that never named anything) and leaves nothing behind, or, where the route
// passes over what is not there, finishes whole for the rest.
// The route table drives the list: every write route is raced here or placed in one of the
// lists below, so a new route has to be placed.

#include "../libraries/api_client.hpp"

#include "api/router/route_catalogue.hpp"
#include "core/auth/koreader_key.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/runtime/work_gate.hpp"
#include "service/books/book_object_turns.hpp"
#include "service/ingest/ingest.hpp"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace folioark::api::testing {
namespace {

namespace fs = std::filesystem;

enum class Gone { Book, File, Library, Path, Shelf, User };
// Who sends the write: the administrator's web session, or the administrator's KOReader or
// Kobo (by its token, or by its device id alone as its reading services calls come).
enum class Via { Web, Koreader, Kobo, KoboDevice };

struct Race {
    const char* method;
    const char* route;  // as the route table names it
    Gone gone;
    // The request: its path and JSON body, or its multipart fields. BOOK, FILE, SOURCE,
    // LIBRARY, PATH, OTHERPATH, SHELF and USER stand for the case's own rows, NOTES and EPUB
    // for the files sent.
    std::string path, body;
    std::vector<std::string> form;
    const char* message;  // the 404's text
    // A count of what the write would have left behind: 0 after the refusal.
    std::string left;
    int status = 404;
    Via via = Via::Web;
    // Rows the write would change, made before the race: statements split at ';' (ADMIN stands
    // for the administrator).
    std::string before{};
};

// The rows a case names, made straight into the tables: a library of its own with two paths,
// a book with two main files on the first path, another book beside it, a shelf of the
// administrator's and another user.
struct Rows {
    std::int64_t library = 0, path = 0, other_path = 0, book = 0, file = 0, source = 0, shelf = 0, user = 0, admin = 0;
};

std::string fill(std::string text, const Rows& r) {
    const std::pair<const char*, std::int64_t> names[] = {{"SOURCE", r.source}, {"LIBRARY", r.library}, {"ADMIN", r.admin},
                                                          {"OTHERPATH", r.other_path}, {"PATH", r.path},
                                                          {"BOOK", r.book}, {"FILE", r.file},
                                                          {"SHELF", r.shelf}, {"USER", r.user}};
    for (const auto& [name, id] : names) {
        const std::string word(name);
        for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at))
            text.replace(at, word.size(), std::to_string(id));
    }
    return text;
}

class WritesAgainstDeletes : public ::testing::Test {
protected:
    void SetUp() override {
        book_file = s.app.dir() / "Saltglass.epub";
        fs::copy_file(fs::path(FOLIOARK_SOURCE_DIR) / "tests/media/fixtures/books/calibre2.epub", book_file);
        notes = s.app.dir() / "notes.txt";
        std::ofstream(notes) << "some notes";
        s.app.exec("INSERT INTO kobo_user_settings (user_id, token) VALUES (" + std::to_string(s.admin_id) + ", 'race-kobo')");
        s.app.exec("INSERT INTO kobo_device (hardware_id, user_id) VALUES ('race-device', " + std::to_string(s.admin_id) + ")");
        s.app.exec("INSERT INTO koreader_user (username, password, password_md5, sync_enabled, sync_with_folioark_reader, "
                   "folioark_user_id) VALUES ('kr', '', '" + core::auth::koreader_key_for_storage("pass") + "', 1, 0, " +
                   std::to_string(s.admin_id) + ")");
    }

    Answer send(const Race& race, const std::string& path, const std::string& body, const std::vector<std::string>& form) {
        if (race.via == Via::Koreader) {
            return curl_answer({"-X", race.method, s.app.url(path), "-H", "Content-Type: application/json", "-H",
                                "x-auth-user: kr", "-H", "x-auth-key: " + crypto::to_hex(crypto::md5("pass")), "-H",
                                "Accept: application/vnd.koreader.v1+json", "--data-binary", body});
        }
        if (race.via == Via::KoboDevice) {
            return curl_answer({"-X", race.method, s.app.url(path), "-H", "Content-Type: application/json", "-H",
                                "X-Kobo-DeviceId: race-device", "--data-binary", body});
        }
        if (race.via == Via::Kobo) return body.empty() ? s.call(race.method, path, "") : s.call(race.method, path, "", body);
        if (!form.empty()) return s.form(path, s.admin, form);
        if (body.empty()) return s.call(race.method, path, s.admin);
        return s.call(race.method, path, s.admin, body);
    }

    Rows rows_for(int round) {
        const auto name = "race" + std::to_string(round);
        Rows r;
        r.user = s.app.add_user("user" + std::to_string(round), {});
        r.admin = s.admin_id;
        s.app.runtime().block_on(s.app.db().transaction([&](core::db::Connection& c) {
            c.execute("INSERT INTO library (name, icon) VALUES (?, 'book')", name);
            r.library = c.last_insert_rowid();
            c.execute("INSERT INTO library_path (library_id, path) VALUES (?, ?)", r.library, "/" + name);
            r.path = c.last_insert_rowid();
            c.execute("INSERT INTO library_path (library_id, path) VALUES (?, ?)", r.library, "/" + name + "-b");
            r.other_path = c.last_insert_rowid();
            r.book = ServedApp::insert_book(c, r.library, r.path, name);
            c.execute("INSERT INTO book_file (book_id, file_name, file_sub_path, is_book, book_type) VALUES (?, ?, '', 1, 'PDF')",
                      r.book, name + ".pdf");
            r.file = c.last_insert_rowid();
            // The document id a KOReader knows the file by.
            c.execute("UPDATE book_file SET current_hash = 'doc' || id WHERE id = ?", r.file);
            r.source = ServedApp::insert_book(c, r.library, r.path, name + " source");
            c.execute("INSERT INTO shelf (user_id, name, icon) VALUES (?, ?, 'book')", s.admin_id, name);
            r.shelf = c.last_insert_rowid();
        }));
        return r;
    }

    static void remove(core::db::Connection& c, Gone gone, const Rows& r) {
        switch (gone) {
            case Gone::Book: c.execute("DELETE FROM book WHERE id = ?", r.book); break;
            case Gone::File: c.execute("DELETE FROM book_file WHERE id = ?", r.file); break;
            case Gone::Library: c.execute("DELETE FROM library WHERE id = ?", r.library); break;
            case Gone::Path: c.execute("DELETE FROM library_path WHERE id = ?", r.other_path); break;
            case Gone::Shelf: c.execute("DELETE FROM shelf WHERE id = ?", r.shelf); break;
            case Gone::User: c.execute("DELETE FROM users WHERE id = ?", r.user); break;
        }
    }

    ServedApp s;
    fs::path book_file, notes;
};

// Write routes that name none of the rows of the kind, by path or by body, or only the
// caller's own account (whose delete ends the request at its sign-in).
const std::set<std::string>& outside_the_kind() {
    static const std::set<std::string> routes = {
        // Sign-in, setup and the server's own settings and tasks.
        "POST /api/v1/auth/login", "POST /api/v1/auth/refresh", "POST /api/v1/auth/register",
        "POST /api/v1/auth/oidc/state", "POST /api/v1/auth/oidc/callback", "POST /api/v1/auth/mobile/oidc/callback",
        "POST /api/v1/auth/oidc/backchannel-logout", "POST /api/v1/auth/logout", "POST /api/v1/oidc-group-mappings",
        "PUT /api/v1/oidc-group-mappings/{id}", "POST /api/v1/oidc/test-connection", "POST /api/v1/setup",
        "PUT /api/v1/settings", "POST /api/v1/tasks/start", "POST /api/v1/libraries", "PATCH /api/v1/tasks/{task_type}/cron",
        // Questions that write nothing.
        "POST /api/v1/books/isbn-check", "POST /api/v1/books/duplicates", "POST /api/v1/books/{bookId}/metadata/covers",
        "POST /api/v1/books/{bookId}/metadata/prospective", "POST /api/v1/books/metadata/isbn-lookup",
        "POST /api/v1/libraries/scan", "POST /api/magic-shelves/preview", "POST /api/v1/books/{book_id}/sidecar/import",
        "POST /api/v1/libraries/{libraryId}/sidecar/import-all", "POST /api/koreader/users/create",
        "POST /api/v1/bookdrop/files/extract-pattern", "POST /api/v1/bookdrop/rescan",
        // Vocabulary and authors, named by name or by their own ids.
        "POST /api/v1/books/metadata/manage/consolidate", "POST /api/v1/books/metadata/manage/delete",
        "POST /api/v1/books/metadata/recalculate-match-scores", "POST /api/v1/authors/auto-match",
        "POST /api/v1/authors/unmatch", "PUT /api/v1/authors/{id}", "POST /api/v1/authors/{id}/photo/upload",
        "POST /api/v1/authors/{id}/photo/url", "POST /api/v1/authors/{id}/match", "POST /api/v1/authors/{id}/quick-match",
        // Rows of the caller's own account only.
        "PUT /api/v1/users/change-password", "POST /api/v2/opds-users", "PATCH /api/v2/opds-users/{id}",
        "PUT /api/v1/koreader-users/me", "PATCH /api/v1/koreader-users/me/sync",
        "PATCH /api/v1/koreader-users/me/sync-progress-with-folioark", "POST /api/v2/email/providers",
        "PUT /api/v2/email/providers/{id}", "PATCH /api/v2/email/providers/{id}/set-default",
        "POST /api/v2/email/recipients", "PUT /api/v2/email/recipients/{id}",
        "PATCH /api/v2/email/recipients/{id}/set-default", "PUT /api/v1/hardcover-sync-settings",
        "POST /api/v1/shelves", "POST /api/magic-shelves", "POST /api/v1/icons", "POST /api/v1/icons/batch",
        "POST /api/v1/custom-fonts/upload", "PUT /api/v1/kobo-settings", "PUT /api/v1/kobo-settings/token",
        "PUT /api/v1/users/{id}/settings", "PUT /api/v1/users/{id}/prefs",
        // A reader's own records named by their own ids (a record goes with its book).
        "PUT /api/v2/book-notes/{noteId}", "PUT /api/v1/bookmarks/{bookmarkId}", "PUT /api/v1/annotations/{annotationId}",
        // The bookdrop's own files, before they are books.
        "POST /api/v1/files/upload/bookdrop", "POST /api/v1/bookdrop/files/discard", "POST /api/v1/bookdrop/files/bulk-edit",
    };
    return routes;
}

// The device protocols' write routes that write none of the rows of the kind: the Komga-compatible
// API writes nothing at all (its paths that are not offered and its catch-all answer every
// method), and the Kobo's sign-in, analytics, next-read, change checks, storage stubs and
// catch-alls keep nothing of a book (the device sign-in keeps the caller's own device).
const std::set<std::string>& device_routes_outside_the_kind() {
    static const std::set<std::string> routes = [] {
        std::set<std::string> names;
        const char* writes[] = {"POST", "PUT", "PATCH"};
        for (const char* path : {"/komga/api/v1/readlists", "/komga/api/v1/series/new", "/komga/api/v1/series/updated",
                                 "/komga/api/v1/series/list", "/komga/api/v1/series/genres", "/komga/api/v1/books/ondeck",
                                 "/komga/api/v1/books/list", "/komga/api/v1/books/{book}/readlists",
                                 "/komga/api/v1/books/{book}/manifest", "/komga/api/{*rest}", "/api/kobo/{kobo_token}/v1/{*rest}",
                                 "/api/v3/content/checkforchanges", "/api/v3/{*rest}", "/api/UserStorage/{*rest}",
                                 "/api/internal/notebooks", "/api/internal/notebooks/{*rest}"}) {
            for (const char* method : writes) names.insert(std::string(method) + " " + path);
        }
        names.insert({"POST /api/kobo/{kobo_token}/v1/auth/device", "POST /api/kobo/{kobo_token}/v1/products/{bookId}/nextread",
                      "POST /api/kobo/{kobo_token}/v1/analytics/gettests", "POST /api/kobo/{kobo_token}/v1/analytics/event",
                      // Only PATCH takes highlights; the other methods get the reading services' stub.
                      "POST /api/v3/content/{content_id}/annotations", "PUT /api/v3/content/{content_id}/annotations"});
        // A device path under a method none of its own routes take goes to the store's
        // catch-all by name, as /v1/{*rest} does: forwarded or answered, it writes nothing here.
        const std::set<std::string> own_writes = {
            "PUT /api/kobo/{kobo_token}/v1/library/{bookId}/state",
            "POST /api/kobo/{kobo_token}/v1/products/{bookId}/rating/{rating}",
        };
        const std::string device_prefix = "/api/kobo/{kobo_token}/v1/";
        for (const auto& route : route_catalogue()) {
            if (!route.path.starts_with(device_prefix) || route.path.ends_with("{*rest}")) continue;
            for (const char* method : writes) {
                const std::string name = std::string(method) + " " + route.path;
                if (!own_writes.contains(name)) names.insert(name);
            }
        }
        return names;
    }();
    return routes;
}

// Write routes of the kind whose race is not lined up in this table.
const std::set<std::string>& not_raced_here() {
    static const std::set<std::string> routes = {
        // Covers, sidecars and reviews write under the book's share, which a deletion waits
        // for (the upload and cover tests line their deletes up against it).
        "POST /api/v1/books/{bookId}/metadata/cover/upload", "POST /api/v1/books/{bookId}/metadata/cover/from-url",
        "POST /api/v1/books/{bookId}/metadata/audiobook-cover/upload",
        "POST /api/v1/books/{bookId}/metadata/audiobook-cover/from-url", "POST /api/v1/books/{bookId}/regenerate-cover",
        "POST /api/v1/books/{bookId}/regenerate-audiobook-cover", "POST /api/v1/books/{bookId}/generate-custom-cover",
        "POST /api/v1/books/{bookId}/generate-custom-audiobook-cover", "POST /api/v1/books/regenerate-covers",
        "POST /api/v1/books/bulk-regenerate-covers", "POST /api/v1/books/bulk-upload-cover",
        "POST /api/v1/books/bulk-generate-custom-covers", "POST /api/v1/books/{book_id}/sidecar/export",
        "POST /api/v1/libraries/{libraryId}/sidecar/export-all", "POST /api/v1/reviews/book/{bookId}/refresh",
        // Not lined up yet: a reference that goes meanwhile answers the mapping's 404. The
        // refresh hands a library to a scan task; the finalize and the e-mail need a staged
        // bookdrop file and a mail peer.
        "PUT /api/v1/libraries/{id}/refresh", "POST /api/v1/bookdrop/imports/finalize", "POST /api/v2/email/book",
        "POST /api/v2/email/book/{bookId}",
    };
    return routes;
}

const std::vector<Race>& races() {
    static const std::vector<Race> table = {
        // A reader's records of a book.
        {"POST", "/api/v1/book-notes", Gone::Book, "/api/v1/book-notes", R"({"bookId":BOOK,"title":"t","content":"c"})", {},
         "Book not found", "SELECT COUNT(*) FROM book_notes"},
        {"POST", "/api/v2/book-notes", Gone::Book, "/api/v2/book-notes",
         R"J({"bookId":BOOK,"cfi":"epubcfi(/6/2)","noteContent":"n"})J", {}, "Book not found",
         "SELECT COUNT(*) FROM book_notes_v2"},
        {"POST", "/api/v1/reading-sessions", Gone::Book, "/api/v1/reading-sessions",
         R"({"bookId":BOOK,"bookType":"EPUB","startTime":"2026-01-02T10:00:00Z","endTime":"2026-01-02T10:30:00Z","durationSeconds":1800})",
         {}, "Book not found", "SELECT COUNT(*) FROM reading_sessions"},
        {"PUT", "/api/v1/pdf-annotations/book/{bookId}", Gone::Book, "/api/v1/pdf-annotations/book/BOOK",
         R"({"data":"{}"})", {}, "Book not found", "SELECT COUNT(*) FROM pdf_annotations"},
        {"POST", "/api/v1/bookmarks", Gone::Book, "/api/v1/bookmarks",
         R"J({"bookId":BOOK,"cfi":"epubcfi(/6/4)","title":"Here"})J", {}, "Book not found", "SELECT COUNT(*) FROM book_marks"},
        {"POST", "/api/v1/annotations", Gone::Book, "/api/v1/annotations",
         R"J({"bookId":BOOK,"cfi":"epubcfi(/6/2)","text":"x"})J", {}, "Book not found", "SELECT COUNT(*) FROM annotation"},
        {"POST", "/api/v1/books/progress", Gone::Book, "/api/v1/books/progress",
         R"({"bookId":BOOK,"dateFinished":"2026-01-02T00:00:00Z"})", {}, "Book not found",
         "SELECT COUNT(*) FROM user_book_progress"},
        {"POST", "/api/v1/books/status", Gone::Book, "/api/v1/books/status", R"({"bookIds":[BOOK],"status":"READ"})", {},
         "Book not found", "SELECT COUNT(*) FROM user_book_progress"},
        {"PUT", "/api/v1/books/personal-rating", Gone::Book, "/api/v1/books/personal-rating",
         R"({"bookIds":[BOOK],"rating":3})", {}, "Book not found", "SELECT COUNT(*) FROM user_book_progress"},
        {"PUT", "/api/v1/books/{bookId}/viewer-setting", Gone::Book, "/api/v1/books/BOOK/viewer-setting",
         R"({"pdfSettings":{"zoom":"auto"}})", {}, "Book not found", "SELECT COUNT(*) FROM pdf_viewer_preference"},
        {"POST", "/api/v1/books/{bookId}/awards", Gone::Book, "/api/v1/books/BOOK/awards",
         R"({"name":"Prize","awardedAt":"2020","category":"Novel","designation":"WINNER"})", {}, "Book not found",
         "SELECT COUNT(*) FROM book_award"},
        // Metadata edits. One book's edit names the book; a bulk edit or lock passes over a book
        // that is not there and finishes the others whole.
        {"PUT", "/api/v1/books/{bookId}/metadata", Gone::Book, "/api/v1/books/BOOK/metadata",
         R"({"metadata":{"title":"Renamed","authors":["Edith Vane"]}})", {}, "Book metadata for BOOK not found",
         "SELECT COUNT(*) FROM author WHERE name = 'Edith Vane'"},
        {"PUT", "/api/v1/books/bulk-edit-metadata", Gone::Book, "/api/v1/books/bulk-edit-metadata",
         R"({"bookIds":[SOURCE,BOOK],"publisher":"Tidewater","authors":["Edith Vane"]})", {}, "",
         "SELECT COUNT(*) FROM book_metadata WHERE book_id = BOOK OR (book_id = SOURCE AND publisher IS NOT 'Tidewater')",
         204},
        {"PUT", "/api/v1/books/metadata/toggle-all-lock", Gone::Book, "/api/v1/books/metadata/toggle-all-lock",
         R"({"bookIds":[SOURCE,BOOK],"lock":true})", {}, "",
         "SELECT COUNT(*) FROM book_metadata WHERE book_id = BOOK OR (book_id = SOURCE AND title_locked IS NOT 1)", 200},
        {"PUT", "/api/v1/books/metadata/toggle-field-locks", Gone::Book, "/api/v1/books/metadata/toggle-field-locks",
         R"({"bookIds":[SOURCE,BOOK],"fieldActions":{"title":"LOCK"}})", {}, "",
         "SELECT COUNT(*) FROM book_metadata WHERE book_id = BOOK OR (book_id = SOURCE AND title_locked IS NOT 1)", 200},
        {"PUT", "/api/v1/books/{bookId}/comic-metadata", Gone::Book, "/api/v1/books/BOOK/comic-metadata",
         R"({"issueNumber":"7","characters":["Ann Marsh"]})", {}, "Book not found",
         "SELECT (SELECT COUNT(*) FROM comic_metadata) + (SELECT COUNT(*) FROM comic_character)"},
        // Reading devices. KOReader names the file by its document id: the file or its book
        // goes, and it hears what it hears for an unknown document. A Kobo is answered as for
        // a book that is not there, and no state is kept for it.
        {"PUT", "/api/koreader/syncs/progress", Gone::File, "/api/koreader/syncs/progress",
         R"({"document":"docFILE","progress":"/body/DocFragment[1]","percentage":0.5,"device":"KOReader","device_id":"k1","timestamp":1767000000})",
         {}, "Book not found for hash: docFILE",
         "SELECT (SELECT COUNT(*) FROM user_book_progress) + (SELECT COUNT(*) FROM user_book_file_progress)", 404,
         Via::Koreader},
        {"PUT", "/api/koreader/syncs/progress", Gone::Book, "/api/koreader/syncs/progress",
         R"({"document":"docFILE","progress":"/body/DocFragment[1]","percentage":0.5,"device":"KOReader","device_id":"k1","timestamp":1767000000})",
         {}, "Book not found for hash: docFILE",
         "SELECT (SELECT COUNT(*) FROM user_book_progress) + (SELECT COUNT(*) FROM user_book_file_progress)", 404,
         Via::Koreader},
        {"PUT", "/api/kobo/{kobo_token}/v1/library/{bookId}/state", Gone::Book, "/api/kobo/race-kobo/v1/library/BOOK/state",
         R"({"ReadingStates":[{"EntitlementId":"BOOK","CurrentBookmark":{"LastModified":"2026-01-02T10:00:00Z","ProgressPercent":40},"StatusInfo":{"LastModified":"2026-01-02T10:00:00Z","Status":"Reading"}}]})",
         {}, "",
         "SELECT (SELECT COUNT(*) FROM user_book_progress) + (SELECT COUNT(*) FROM kobo_reading_state) + (SELECT COUNT(*) FROM reading_sessions)",
         200, Via::Kobo},
        {"POST", "/api/kobo/{kobo_token}/v1/products/{bookId}/rating/{rating}", Gone::Book,
         "/api/kobo/race-kobo/v1/products/BOOK/rating/4", "", {}, "Book not found",
         "SELECT COUNT(*) FROM user_book_progress", 404, Via::Kobo},
        // A highlight from the device: dropped as for a book that is not there.
        {"PATCH", "/api/v3/content/{content_id}/annotations", Gone::Book, "/api/v3/content/BOOK/annotations",
         R"({"updatedAnnotations":[{"id":"race-note","highlightedText":"salt","highlightColor":"Yellow","location":{"span":{"chapterFilename":"c1.xhtml","chapterProgress":0.5}}}]})",
         {}, "", "SELECT COUNT(*) FROM annotation", 204, Via::KoboDevice},
        // A review of a fetched proposal for the book.
        {"POST", "/api/metadata/tasks/{taskId}/proposals/{proposalId}/status", Gone::Book,
         "/api/metadata/tasks/race-BOOK/proposals/BOOK/status?status=ACCEPTED", "", {}, "Proposal BOOK not found",
         "SELECT COUNT(*) FROM metadata_fetch_proposals WHERE reviewed_at IS NOT NULL", 404, Via::Web,
         "INSERT INTO metadata_fetch_jobs (task_id, user_id, status) VALUES ('race-BOOK', ADMIN, 'COMPLETED'); "
         "INSERT INTO metadata_fetch_proposals (proposal_id, task_id, book_id, status, metadata_json) VALUES (BOOK, 'race-BOOK', BOOK, 'FETCHED', '{}')"},
        // Shelves: the shelf goes, or a book, which is passed over while the rest are shelved.
        {"POST", "/api/v1/books/shelves", Gone::Book, "/api/v1/books/shelves",
         R"({"bookIds":[SOURCE,BOOK],"shelvesToAssign":[SHELF],"shelvesToUnassign":[]})", {}, "",
         "SELECT 1 - COUNT(*) FROM book_shelf_mapping WHERE book_id = SOURCE", 200},
        {"POST", "/api/v1/books/shelves", Gone::Shelf, "/api/v1/books/shelves",
         R"({"bookIds":[BOOK],"shelvesToAssign":[SHELF],"shelvesToUnassign":[]})", {}, "Shelf not found: SHELF",
         "SELECT COUNT(*) FROM book_shelf_mapping WHERE shelf_id = SHELF"},
        {"POST", "/api/v1/shelves/{id}/books/bulk", Gone::Book, "/api/v1/shelves/SHELF/books/bulk",
         R"({"add":[SOURCE,BOOK],"remove":[]})", {}, "", "SELECT 1 - COUNT(*) FROM book_shelf_mapping WHERE book_id = SOURCE",
         200},
        {"POST", "/api/v1/shelves/{id}/books/bulk", Gone::Shelf, "/api/v1/shelves/SHELF/books/bulk",
         R"({"add":[BOOK],"remove":[]})", {}, "Shelf not found",
         "SELECT COUNT(*) FROM book_shelf_mapping WHERE shelf_id = SHELF"},
        {"PUT", "/api/v1/shelves/{id}", Gone::Shelf, "/api/v1/shelves/SHELF", R"({"name":"Renamed"})", {},
         "Shelf not found", "SELECT COUNT(*) FROM shelf WHERE name = 'Renamed'"},
        // The book itself and its files.
        {"PATCH", "/api/v1/books/{id}/physical", Gone::Book, "/api/v1/books/BOOK/physical?physical=true", "", {},
         "Book BOOK not found", "SELECT COUNT(*) FROM book WHERE id = BOOK"},
        {"POST", "/api/v1/books/{bookId}/attach-file", Gone::Book, "/api/v1/books/BOOK/attach-file",
         R"({"sourceBookIds":[SOURCE]})", {}, "Target book not found",
         "SELECT 1 - COUNT(*) FROM book_file WHERE book_id = SOURCE"},
        {"POST", "/api/v1/books/{bookId}/files/{fileId}/detach", Gone::Book, "/api/v1/books/BOOK/files/FILE/detach",
         R"({"copyMetadata":false})", {}, "Book not found",
         "SELECT COUNT(*) FROM book WHERE library_id = LIBRARY AND id <> SOURCE"},
        {"POST", "/api/v1/books/{bookId}/files/{fileId}/detach", Gone::File, "/api/v1/books/BOOK/files/FILE/detach",
         R"({"copyMetadata":false})", {}, "File not found on this book",
         "SELECT COUNT(*) FROM book WHERE library_id = LIBRARY AND id NOT IN (BOOK, SOURCE)"},
        {"POST", "/api/v1/books/{bookId}/files", Gone::Book, "/api/v1/books/BOOK/files", "",
         {"file=@NOTES", "isBook=false"}, "Book not found", "SELECT COUNT(*) FROM book_file WHERE book_id = BOOK"},
        // A move to another path of the library: the book or the path goes.
        {"POST", "/api/v1/files/move", Gone::Book, "/api/v1/files/move",
         R"({"bookIds":[BOOK],"moves":[{"bookId":BOOK,"targetLibraryId":LIBRARY,"targetLibraryPathId":OTHERPATH}]})", {},
         "Book BOOK not found", "SELECT COUNT(*) FROM book WHERE library_path_id = OTHERPATH"},
        {"POST", "/api/v1/files/move", Gone::Path, "/api/v1/files/move",
         R"({"bookIds":[BOOK],"moves":[{"bookId":BOOK,"targetLibraryId":LIBRARY,"targetLibraryPathId":OTHERPATH}]})", {},
         "Library path OTHERPATH not found",
         "SELECT COUNT(*) FROM book WHERE id = BOOK AND library_path_id <> PATH"},
        // New books in a library and path.
        // A library that is not there is one without paths to this route, as the route answers
        // for an id that never named one.
        {"POST", "/api/v1/books/physical", Gone::Library, "/api/v1/books/physical", R"({"libraryId":LIBRARY,"title":"Paper"})",
         {}, "Library has no paths configured", "SELECT COUNT(*) FROM book WHERE library_id = LIBRARY", 400},
        {"POST", "/api/v1/files/upload", Gone::Path, "/api/v1/files/upload", "",
         {"libraryId=LIBRARY", "pathId=OTHERPATH", "file=@EPUB"}, "Library path not found",
         "SELECT COUNT(*) FROM book WHERE library_path_id = OTHERPATH"},
        {"POST", "/api/v1/files/upload", Gone::Library, "/api/v1/files/upload", "",
         {"libraryId=LIBRARY", "pathId=OTHERPATH", "file=@EPUB"}, "Library not found",
         "SELECT COUNT(*) FROM book WHERE library_id = LIBRARY"},
        // The library itself.
        {"PUT", "/api/v1/libraries/{id}", Gone::Library, "/api/v1/libraries/LIBRARY",
         R"({"name":"Renamed","paths":[{"path":"/renamed"}]})", {}, "Library not found",
         "SELECT COUNT(*) FROM library_path WHERE library_id = LIBRARY"},
        {"PATCH", "/api/v1/libraries/{id}/file-naming-pattern", Gone::Library,
         "/api/v1/libraries/LIBRARY/file-naming-pattern", R"({"fileNamingPattern":"{title}"})", {}, "Library not found",
         "SELECT COUNT(*) FROM library WHERE id = LIBRARY"},
        // The mobile app's book writes.
        {"PUT", "/api/mobile/v1/books/{bookId}/status", Gone::Book, "/api/mobile/v1/books/BOOK/status",
         R"({"status":"READ"})", {}, "Book not found", "SELECT COUNT(*) FROM user_book_progress"},
        {"PUT", "/api/mobile/v1/books/{bookId}/rating", Gone::Book, "/api/mobile/v1/books/BOOK/rating",
         R"({"rating":3})", {}, "Book not found", "SELECT COUNT(*) FROM user_book_progress"},
        // Another user's account.
        {"POST", "/api/v1/users/{userId}/content-restrictions", Gone::User, "/api/v1/users/USER/content-restrictions",
         R"({"restrictionType":"TAG","mode":"EXCLUDE","value":"Sand"})", {}, "User not found",
         "SELECT COUNT(*) FROM user_content_restriction"},
        {"PUT", "/api/v1/users/{userId}/content-restrictions", Gone::User, "/api/v1/users/USER/content-restrictions",
         R"([{"restrictionType":"TAG","mode":"EXCLUDE","value":"Sand"}])", {}, "User not found",
         "SELECT COUNT(*) FROM user_content_restriction"},
        {"PUT", "/api/v1/users/change-user-password", Gone::User, "/api/v1/users/change-user-password",
         R"({"userId":USER,"newPassword":"a-new-long-password"})", {}, "User not found",
         "SELECT COUNT(*) FROM audit_log WHERE action = 'PASSWORD_CHANGED'"},
        {"PUT", "/api/v1/users/{id}", Gone::User, "/api/v1/users/USER", R"({"name":"Renamed"})", {}, "User not found",
         "SELECT COUNT(*) FROM users WHERE name = 'Renamed'"},
        {"PUT", "/api/v1/users/{id}", Gone::Library, "/api/v1/users/USER", R"({"name":"Someone","assignedLibraries":[LIBRARY]})", {},
         "Library not found: LIBRARY", "SELECT COUNT(*) FROM user_library_mapping WHERE user_id = USER"},
        // Resets pass over a book that is not there and clear the others (last: they leave
        // the other book a progress row).
        {"POST", "/api/v1/books/reset-personal-rating", Gone::Book, "/api/v1/books/reset-personal-rating",
         "[SOURCE,BOOK]", {}, "", "SELECT COUNT(*) FROM user_book_progress WHERE personal_rating IS NOT NULL", 200,
         Via::Web, "INSERT INTO user_book_progress (user_id, book_id, personal_rating) VALUES (ADMIN, SOURCE, 8), (ADMIN, BOOK, 6)"},
        {"POST", "/api/v1/books/reset-progress", Gone::Book, "/api/v1/books/reset-progress?type=FOLIOARK",
         "[SOURCE,BOOK]", {}, "", "SELECT COUNT(*) FROM user_book_progress WHERE read_status IS NOT NULL", 200,
         Via::Web, "INSERT INTO user_book_progress (user_id, book_id, read_status) VALUES (ADMIN, SOURCE, 'READ'), (ADMIN, BOOK, 'READ')"},
    };
    return table;
}

TEST_F(WritesAgainstDeletes, EveryWriteRouteIsPlaced) {
    std::set<std::string> raced;
    for (const auto& r : races()) raced.insert(std::string(r.method) + " " + r.route);
    std::set<std::string> seen;
    for (const auto& route : route_catalogue()) {
        if (route.method != "POST" && route.method != "PUT" && route.method != "PATCH") continue;
        const auto name = route.method + " " + route.path;
        seen.insert(name);
        EXPECT_TRUE(raced.contains(name) || outside_the_kind().contains(name) ||
                    device_routes_outside_the_kind().contains(name) || not_raced_here().contains(name))
            << name << " is a write route that the table does not place";
    }
    // A name that no route has any more leaves the lists.
    const std::set<std::string>* lists[] = {&raced, &outside_the_kind(), &device_routes_outside_the_kind(), &not_raced_here()};
    for (const auto* list : lists) {
        for (const auto& name : *list) EXPECT_TRUE(seen.contains(name)) << name << " names no route";
    }
}

TEST_F(WritesAgainstDeletes, AWriteWhoseRowGoesMeanwhileIsNotFoundAndLeavesNothing) {
    int round = 0;
    for (const auto& race : races()) {
        SCOPED_TRACE(std::string(race.method) + " " + race.path);
        const auto rows = rows_for(++round);
        std::vector<std::string> form;
        for (auto field : race.form) {
            if (field == "file=@NOTES") field = "file=@" + notes.string();
            else if (field == "file=@EPUB") field = "file=@" + book_file.string();
            else field = fill(field, rows);
            form.push_back(std::move(field));
        }
        std::istringstream before(fill(race.before, rows));
        for (std::string statement; std::getline(before, statement, ';');) {
            if (statement.find_first_not_of(' ') != std::string::npos) s.app.exec(statement);
        }
        const auto path = fill(race.path, rows);
        const auto body = fill(race.body, rows);
        Answer answer;
        {
            auto writer = s.hold_writer();
            std::thread calling([&] { answer = send(race, path, body, form); });
            EXPECT_TRUE(s.wait_for_writer_queue()) << "the write did not reach the writer";
            remove(*writer, race.gone, rows);
            { auto released = std::move(writer); }
            calling.join();
        }
        EXPECT_EQ(answer.status, race.status) << answer.text;
        // A device is answered as for a book it never had: no message to compare.
        if (*race.message) {
            EXPECT_EQ(answer.body["message"], fill(race.message, rows));
        }
        EXPECT_EQ(s.scalar(fill(race.left, rows)), 0) << race.left;
    }
    EXPECT_EQ(s.book_objects(), std::vector<std::string>());
}

// Two adds of the same bytes to one book at once: the second waits for the first one's row
// and is refused as a duplicate, as when they come one after the other.
TEST_F(WritesAgainstDeletes, TwoAddsOfTheSameBytesAreOneFileAndOneDuplicate) {
    const auto rows = rows_for(1);
    const auto other = s.app.dir() / "Saltglass copy.epub";
    fs::copy_file(book_file, other);
    const auto add = [&](const fs::path& file) {
        return s.form("/api/v1/books/" + std::to_string(rows.book) + "/files", s.admin, {"file=@" + file.string(), "isBook=true"});
    };
    std::ostringstream bytes;
    bytes << std::ifstream(book_file, std::ios::binary).rdbuf();
    const auto hash = crypto::to_hex(crypto::sha256(bytes.str()));
    Answer first, second;
    {
        auto writer = s.hold_writer();
        // The first holds the content's lock and waits for the writer to write its row.
        std::thread adding_first([&] { first = add(book_file); });
        EXPECT_TRUE(s.wait_for_writer_queue());
        // The second found no row at its first look and waits for the lock; or, where a user
        // may hold one decoded picture at a time (two processors), for the first add's cover
        // to give its decode place back, before it reads its own file's cover.
        std::thread adding_second([&] { second = add(other); });
        EXPECT_TRUE(folioark::testing::comes_to_hold([&] {
            return service::ingest::content_lock_waiters(hash) >= 1 ||
                   runtime::image_decode_gate().waiting_in_share(s.admin_id) >= 1;
        })) << "the second add did not wait for the first";
        { auto released = std::move(writer); }
        adding_first.join();
        adding_second.join();
    }
    EXPECT_EQ(first.status, 200) << first.text;
    EXPECT_EQ(second.status, 400) << second.text;
    EXPECT_EQ(second.body["message"].get<std::string>().rfind("Duplicate file detected", 0), 0u) << second.text;
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM book_file WHERE initial_hash = '" + hash + "'"), 1);
    // One payload stored: the refused add keeps nothing.
    std::size_t payloads = 0;
    for (const auto& key : s.book_objects()) payloads += key.rfind("books/", 0) == 0;
    EXPECT_EQ(payloads, 1u);
}

// A Kobo's library sync racing the delete of a book on its shelf: the sync reads the shelf's
// books where it writes its snapshot, so the book deleted while the sync waited for the writer
// is left out and the rest is synced, for a first sync and for one after an earlier sync alike.
TEST_F(WritesAgainstDeletes, AKoboSyncRacingABookDeleteAnswersWithoutTheBook) {
    // The sync answers from this server alone: nothing is forwarded to an outside store.
    s.app.exec("INSERT INTO app_settings (category, name, val) VALUES ('kobo_conversion', 'forward_to_kobo_store', 'false')");
    const auto dump = s.app.dir() / "kobo-headers.txt";
    // The sync and the token it hands out for the next one.
    const auto sync = [&](const std::string& token, std::string* next) {
        std::vector<std::string> args{"-D", dump.string(), s.app.url("/api/kobo/race-kobo/v1/library/sync")};
        if (!token.empty()) args.insert(args.end(), {"-H", "X-Kobo-SyncToken: " + token});
        auto answer = curl_answer(args);
        if (next) {
            std::ifstream headers(dump);
            for (std::string line; std::getline(headers, line);) {
                std::string lower = line;
                for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                if (lower.rfind("x-kobo-synctoken:", 0) != 0) continue;
                *next = line.substr(line.find(':') + 1);
                next->erase(0, next->find_first_not_of(' '));
                next->erase(next->find_last_not_of("\r ") + 1);
            }
        }
        return answer;
    };
    const auto entitled = [](const Answer& answer, std::int64_t book) {
        for (const auto& item : answer.body) {
            if (item.contains("NewEntitlement") &&
                item["NewEntitlement"]["BookEntitlement"]["Id"] == std::to_string(book))
                return true;
        }
        return false;
    };
    const struct {
        const char* why;
        bool after_an_earlier_sync;
    } cases[] = {{"first sync", false}, {"sync after an earlier one", true}};
    int round = 0;
    for (const auto& c : cases) {
        // A few rounds of each, every one lined up the same way and checked on its own.
        for (int repeat = 0; repeat < 3; ++repeat) {
            SCOPED_TRACE(std::string(c.why) + " round " + std::to_string(repeat));
            const auto rows = rows_for(++round);
            s.app.exec("DELETE FROM kobo_library_snapshot");
            s.app.exec(fill("INSERT INTO shelf (user_id, name, icon) VALUES (ADMIN, 'Kobo', 'book')", rows));
            s.app.exec(fill("INSERT INTO book_shelf_mapping (book_id, shelf_id) SELECT SOURCE, id FROM shelf WHERE name = 'Kobo'", rows));
            std::string token;
            if (c.after_an_earlier_sync) {
                const auto earlier = sync("", &token);
                ASSERT_EQ(earlier.status, 200) << earlier.text;
                ASSERT_FALSE(token.empty());
            }
            s.app.exec(fill("INSERT INTO book_shelf_mapping (book_id, shelf_id) SELECT BOOK, id FROM shelf WHERE name = 'Kobo'", rows));
            Answer answer;
            {
                auto writer = s.hold_writer();
                std::thread calling([&] { answer = sync(token, nullptr); });
                EXPECT_TRUE(s.wait_for_writer_queue()) << "the sync did not reach the writer";
                remove(*writer, Gone::Book, rows);
                { auto released = std::move(writer); }
                calling.join();
            }
            EXPECT_EQ(answer.status, 200) << answer.text;
            ASSERT_TRUE(answer.body.is_array()) << answer.text;
            EXPECT_FALSE(entitled(answer, rows.book)) << answer.text;
            // The other book reaches the device on its first sync.
            EXPECT_EQ(entitled(answer, rows.source), !c.after_an_earlier_sync) << answer.text;
            s.app.exec("DELETE FROM shelf WHERE name = 'Kobo'");
        }
    }
}

// A detach of a file raced against the delete of that same file: both take the book's turn and
// read the file again in it, so whichever comes second finds it gone from the book and answers
// 404, and no book is left without a file. The test holds the turn, lines both up in the chosen
// order and lets go.
TEST_F(WritesAgainstDeletes, ADetachAndADeleteOfOneFileAreOneSuccessAndOneNotFound) {
    enum class Call { Detach, Delete };
    const struct {
        Call first, second;
        const char* second_message;
    } cases[] = {
        {Call::Delete, Call::Detach, "File not found on this book"},
        {Call::Detach, Call::Delete, "File does not belong to this book"},
    };
    int round = 0;
    for (const auto& c : cases) {
        for (int repeat = 0; repeat < 3; ++repeat) {
            const auto rows = rows_for(++round);
            SCOPED_TRACE("first " + std::string(c.first == Call::Detach ? "detach" : "delete") + " round " +
                         std::to_string(repeat));
            const auto book = std::to_string(rows.book), file = std::to_string(rows.file);
            const auto send_call = [&](Call call) {
                if (call == Call::Detach) {
                    return s.call("POST", "/api/v1/books/" + book + "/files/" + file + "/detach", s.admin,
                                  R"({"copyMetadata":false})");
                }
                return s.call("DELETE", "/api/v1/books/" + book + "/files/" + file, s.admin);
            };
            const auto queued = [&](std::size_t n) {
                return s.wait_until([&] { return service::books::book_object_waiters(rows.book) >= n; });
            };
            const std::int64_t ids[] = {rows.book};
            auto turn = s.app.runtime().block_on(service::books::own_book_objects(ids));
            Answer first, second;
            std::thread calling_first([&] { first = send_call(c.first); });
            EXPECT_TRUE(queued(1)) << "the first call did not wait for the book's turn";
            std::thread calling_second([&] { second = send_call(c.second); });
            EXPECT_TRUE(queued(2)) << "the second call did not wait for the book's turn";
            turn.clear();
            calling_first.join();
            calling_second.join();
            EXPECT_EQ(first.status, 200) << first.text;
            EXPECT_EQ(second.status, 404) << second.text;
            EXPECT_EQ(second.body["message"], c.second_message) << second.text;
            EXPECT_EQ(s.scalar(fill("SELECT COUNT(*) FROM book b WHERE library_id = LIBRARY AND NOT EXISTS "
                                    "(SELECT 1 FROM book_file f WHERE f.book_id = b.id)",
                                    rows)),
                      0);
            // The file is in one place: on a new book after the detach, nowhere after the delete.
            EXPECT_EQ(s.scalar(fill("SELECT COUNT(*) FROM book_file WHERE id = FILE", rows)), c.first == Call::Detach);
        }
    }
}

}  // namespace
}  // namespace folioark::api::testing
