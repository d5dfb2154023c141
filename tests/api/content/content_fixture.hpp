/*
 * Every request passes through the fetch helper, which runs curl and turns its two output files
 * into a Fetched. A test calls start() first: it builds the store that the test parameter selects,
 * hands it to the application and files a library, a path and an administrator. Only then do the
 * row helpers and get() work, since they use app_, blob_ and the ids and token set there. Where
 * start() gives up, app_ stays null and the test has to return.
 */
#pragma once
// A served application over a fresh database with an object store on either backend (a local
// directory, or a prefix of the shared s3rver bucket), and helpers that file books with their
// payloads and fetch them with curl.

#include "api/router/app_fixture.hpp"
#include "core/blob/object_key.hpp"
#include "core/blob/s3rver_peer.hpp"
#include "support/peer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace folioark::api::testing {

// One curl exchange: status, headers (lower-case names, last value wins) and body.
struct Fetched {
    // Stays 0 when curl wrote no status line, so a failed connection shows up as a status mismatch
    // in the test.
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
};

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs curl with `args` and the URL; headers and body go through files.
inline Fetched fetch(const std::filesystem::path& scratch, const std::string& url, std::vector<std::string> args = {}) {
    const auto head = scratch / "head.txt";
    const auto body = scratch / "body.bin";
    // Leftovers of the previous exchange go first; otherwise a curl run that writes nothing would
    // be read as a repeat of the last answer.
    std::filesystem::remove(head);
    std::filesystem::remove(body);
    args.insert(args.end(), {"-D", head.string(), "-o", body.string(), url});
    auto result = curl(std::move(args));
    Fetched out;
    std::istringstream lines(read_file(head));
    std::string line;
    while (std::getline(lines, line)) {
        // The header file keeps CRLF line ends and getline strips only the LF.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with("HTTP/")) {
            // For "HTTP/1.1 206 Partial Content" the first space is at 8, so the three characters
            // from 9 give 206.
            out.status = std::stoi(line.substr(line.find(' ') + 1, 3));
            // One exchange can hold several header blocks, such as an interim 100 before the
            // answer; clearing here leaves only the last block's headers.
            out.headers.clear();
            continue;
        }
        // Splitting at the first colon keeps values that contain colons whole, such as the URL in
        // a Location header.
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        // tolower is undefined for negative values other than EOF, hence the step through unsigned
        // char.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        out.headers[name] = value;
    }
    out.body = read_file(body);
    return out;
}

// The test parameter: start() opens the store by it, and tests branch on it where the two stores
// differ.
enum class Backend { local, s3 };

// Names the parameter in test output, so a run reads as local or s3rver instead of an index; gtest
// accepts only letters, digits and underscores here.
inline std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
    return info.param == Backend::local ? "local" : "s3rver";
}

class ContentFixture : public ::testing::TestWithParam<Backend> {
protected:
    // Leaves `app` empty (and the test skipped or failed) when s3rver cannot run.
    void start(std::uint64_t permits = 32, std::chrono::milliseconds io_timeout = std::chrono::milliseconds(120000),
               bool presigned = true) {
        core::blob::StoreSettings settings;
        // Applies to the local store; the s3 branch replaces the whole settings object and so has
        // to set the permits again.
        settings.max_concurrency = permits;
        if (GetParam() == Backend::s3) {
            std::string why;
            auto* peer = core::blob::testing::S3rverPeer::get(&why);
            if (!peer) {
                report_missing_peer(why, __FILE__, __LINE__);
                return;
            }
            // A fresh UUID in the prefix keeps each start() apart from objects other tests put in
            // the shared bucket.
            settings = peer->settings("content-" + crypto::uuid_v4());
            settings.max_concurrency = permits;
            settings.retry_initial_backoff = std::chrono::milliseconds(10);
            settings.retry_max = 1;
        }
        http::ServerOptions options;
        options.io_timeout = io_timeout;
        const auto root = scratch_.path();
        // The callback captures locals of start() by reference, so it must not run after start()
        // returns. It also copies the store handle into blob_, which makes the helpers write into
        // the very store the application serves from.
        app_ = std::make_unique<AppFixture>(
            [&](AppState& state) {
                if (GetParam() == Backend::s3) {
                    settings.cache_dir = root / "cache";
                    state.blob = core::blob::open_spaces_store(settings, root / "cache");
                } else {
                    state.blob = core::blob::open_local_store(root / "store", root / "cache", settings);
                }
                state.config.storage.presigned_downloads = presigned;
                blob_ = state.blob;
            },
            options);
        // The library comes before its path because the path row carries the library id.
        library_ = insert("INSERT INTO library (name, icon) VALUES ('Main', 'book')");
        path_ = insert(fmt::format("INSERT INTO library_path (library_id, path) VALUES ({}, '/books')", library_));
        admin_ = app_->add_user("admin", {"permission_admin"});
        admin_token_ = app_->token_for(admin_, "admin");
    }

    // Hides the free function of the same name, so start() calls this one. A skip or failure
    // reported here does not leave the caller, which is why start() returns by itself and tests
    // check app_.
    static void report_missing_peer(const std::string& why, const char* file, int line) {
        // The qualification is needed: an unqualified call would find this member again and
        // recurse without end.
        folioark::testing::report_missing_peer(why, file, line);
    }

    // Runs one SQL statement and returns the last rowid, read in the same write callback so that
    // it belongs to this statement. Tests also pass UPDATEs, whose return value means nothing. The
    // SQL is copied into the lambda.
    std::int64_t insert(const std::string& sql) {
        return app_->runtime().block_on(app_->db().write([sql](core::db::Connection& c) {
            c.execute(sql);
            return c.last_insert_rowid();
        }));
    }

    // Without a title there is no book_metadata row at all. A given library gets a new
    // library_path row on every call, because path_ belongs to library_ only.
    std::int64_t add_book(const std::optional<std::string>& title = std::nullopt, std::optional<std::int64_t> library = {}) {
        const auto lib = library.value_or(library_);
        const auto lib_path = library ? insert(fmt::format("INSERT INTO library_path (library_id, path) VALUES ({}, '/x')", lib))
                                      : path_;
        const auto book = insert(fmt::format("INSERT INTO book (library_id, library_path_id) VALUES ({}, {})", lib, lib_path));
        if (title) {
            app_->runtime().block_on(app_->db().write([book, t = *title](core::db::Connection& c) {
                c.execute("INSERT INTO book_metadata (book_id, title) VALUES (?, ?)", book, t);
            }));
        }
        return book;
    }

    // Tests fill this by position, so reordering or inserting fields silently changes what they
    // set. The recorded sizes come from the payload, even when the payload itself is not stored.
    struct FileSpec {
        std::string name;
        std::string payload;
        bool is_book = true;
        std::string type = "EPUB";
        // Written to the row as given and never checked against the payload; nullopt stores NULL.
        std::optional<std::string> current_hash = std::nullopt;
        bool record_size = true;
        bool store_payload = true;
    };

    // The row (with the canonical key) and, unless told otherwise, the payload in the store.
    std::int64_t add_file(std::int64_t book, const FileSpec& spec) {
        // The row has to exist before the payload is stored, because the object key contains its
        // id. The kilobyte column uses integer division: 70000 bytes give 68, and 1 byte gives 0.
        const auto id = app_->runtime().block_on(app_->db().write([&](core::db::Connection& c) {
            c.execute("INSERT INTO book_file (book_id, file_name, file_sub_path, is_book, book_type, current_hash, "
                      "file_size_kb, file_size_bytes) VALUES (?, ?, '', ?, ?, ?, ?, ?)",
                      book, spec.name, spec.is_book ? 1 : 0, spec.type, spec.current_hash,
                      static_cast<std::int64_t>(spec.payload.size() / 1024),
                      spec.record_size ? std::optional<std::int64_t>(static_cast<std::int64_t>(spec.payload.size()))
                                       : std::nullopt);
            return c.last_insert_rowid();
        }));
        if (spec.store_payload) {
            app_->runtime().block_on(folioark::core::blob::Unrecorded::put_bytes(*blob_, core::blob::object_key_for_book_file(book, id, spec.name), spec.payload));
        }
        return id;
    }

    std::string url(const std::string& path) const { return app_->url(path); }
    std::vector<std::string> bearer(const std::string& token) const { return {"-H", "Authorization: Bearer " + token}; }
    // Sends the administrator's token, so permission tests for other users call fetch directly.
    // Each call overwrites the same head.txt and body.bin; copy the body file first if it is
    // needed on disk later.
    Fetched get(const std::string& path, std::vector<std::string> args = {}) {
        auto a = bearer(admin_token_);
        a.insert(a.end(), args.begin(), args.end());
        return fetch(scratch_.path(), url(path), std::move(a));
    }

    // Declared before app_ and therefore destroyed after it, so the store and cache directories
    // outlive the application that uses them.
    folioark::testing::TempDir scratch_;
    std::unique_ptr<AppFixture> app_;
    // Shares the application's store, which lets tests plant, replace or look up objects behind
    // the routes.
    core::blob::BlobStoreHandle blob_;
    std::int64_t library_ = 0;
    std::int64_t path_ = 0;
    std::int64_t admin_ = 0;
    std::string admin_token_;
};

}  // namespace folioark::api::testing
