// Who may call what: every route of the libraries, file and bookdrop groups refuses a request
// without a token (401) and a signed-in user without the route's right (403, with its text),
// before anything is read or changed.

#include "api_client.hpp"

namespace folioark::api::testing {
namespace {

TEST(AccessMatrix, RoutesRefuseCallersWithoutTheirRight) {
    ServedApp s;
    struct Row {
        const char* method;
        const char* path;
        const char* denied;  // the reader's 403 text; nullptr: signed-in users pass the route's gate
    };
    const Row rows[] = {
        {"GET", "/api/v1/libraries", nullptr},
        {"POST", "/api/v1/libraries", "No permission to create libraries"},
        {"GET", "/api/v1/libraries/1", nullptr},
        {"PUT", "/api/v1/libraries/1", "No permission to update libraries"},
        {"DELETE", "/api/v1/libraries/1", "No permission to delete libraries"},
        {"GET", "/api/v1/libraries/1/format-counts", nullptr},
        {"PUT", "/api/v1/libraries/1/refresh", "No permission to refresh library"},
        {"GET", "/api/v1/libraries/health", nullptr},
        {"POST", "/api/v1/libraries/scan", "No permission to scan libraries"},
        {"PATCH", "/api/v1/libraries/1/file-naming-pattern", "No permission to update file naming pattern"},
        {"GET", "/api/v1/libraries/1/scan/stream", nullptr},
        {"POST", "/api/v1/files/upload", "Upload permission required"},
        {"POST", "/api/v1/files/upload/bookdrop", "No permission to upload"},
        {"POST", "/api/v1/files/move", "No permission to move files"},
        {"POST", "/api/v1/books/1/files", "Upload permission required"},
        {"GET", "/api/v1/bookdrop/notification", "No permission to access bookdrop"},
        {"GET", "/api/v1/bookdrop/files", "No permission to access bookdrop"},
        {"POST", "/api/v1/bookdrop/files/discard", "No permission to access bookdrop"},
        {"POST", "/api/v1/bookdrop/imports/finalize", "No permission to access bookdrop"},
        {"POST", "/api/v1/bookdrop/rescan", "No permission to access bookdrop"},
        {"POST", "/api/v1/bookdrop/files/extract-pattern", "No permission to access bookdrop"},
        {"POST", "/api/v1/bookdrop/files/bulk-edit", "No permission to access bookdrop"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(s.call(row.method, row.path, "").status, 401) << row.method << " " << row.path;
        if (!row.denied) continue;
        const auto a = s.call(row.method, row.path, s.reader, "{}");
        EXPECT_EQ(a.status, 403) << row.method << " " << row.path;
        EXPECT_EQ(a.body["message"], row.denied) << row.method << " " << row.path;
    }
    // The library reads of a signed-in user stop at the libraries assigned to them.
    EXPECT_EQ(s.call("GET", "/api/v1/libraries/1/format-counts", s.reader).body["message"], "No access to this library");
    EXPECT_EQ(s.call("GET", "/api/v1/libraries/1/scan/stream", s.reader).body["message"], "No access to this library");
}

}  // namespace
}  // namespace folioark::api::testing
