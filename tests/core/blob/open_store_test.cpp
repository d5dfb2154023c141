/*
 * Opens blob stores from settings built in the test and checks what is refused, with which text,
 * and what an opened local store declines to do. The first test keeps a table of edited settings
 * and runs each entry through check_store_settings and then open_store, expecting the same outcome
 * from both. The second opens a store over a directory that also holds another file and checks
 * that refused calls leave the contents in place.
 */
#include "core/blob/blob_store.hpp"

#include "blob_test_support.hpp"

namespace folioark::core::blob {
namespace {

using namespace testing;

TEST(OpenStore, RefusesBadSettingsWithTheirMessages) {
    TempDir dir;
    write_file(dir.path / "plain-file", "x");
    // All four settings the spaces backend requires are filled in, so a case built on this is
    // refused only for what its edit changes.
    auto spaces = [] {
        StoreSettings s;
        s.backend = "spaces";
        s.endpoint = "http://127.0.0.1:1";
        s.bucket = "b";
        s.key = "k";
        s.secret = "s";
        return s;
    };
    struct Case {
        std::string name;
        StoreSettings settings;
        std::string text;  // empty: opens
    };
    std::vector<Case> cases;
    auto add = [&](std::string name, std::function<void(StoreSettings&)> edit, std::string text, bool s3 = false) {
        StoreSettings s = s3 ? spaces() : StoreSettings{};
        s.local_root = dir.path / "data";
        s.cache_dir = dir.path / "cache";
        // The edit runs after the shared paths are set, so a case can replace them, as
        // local_root_is_a_file does.
        edit(s);
        cases.push_back({std::move(name), s, std::move(text)});
    };
    add("unknown_backend", [](auto& s) { s.backend = "s3"; },
        "Storage error: Unknown STORAGE_BACKEND 's3' (expected 'local' or 'spaces')");
    add("untrimmed_backend", [](auto& s) { s.backend = " local"; },
        "Storage error: Unknown STORAGE_BACKEND ' local' (expected 'local' or 'spaces')");
    // The backend name is matched without regard to case, so this gets as far as the check for
    // required settings; the surrounding space in the case above is not forgiven.
    add("capitalised_spaces_without_settings", [](auto& s) { s.backend = "Spaces"; },
        "Storage error: STORAGE_BACKEND=spaces requires SPACES_ENDPOINT, SPACES_BUCKET, SPACES_KEY, SPACES_SECRET to be set");
    add("blank_key", [](auto& s) { s.key = " \t "; },
        "Storage error: STORAGE_BACKEND=spaces requires SPACES_KEY to be set", true);
    add("prefix_with_empty_segment", [](auto& s) { s.prefix = "a//b"; },
        "Storage error: Invalid STORAGE_PREFIX: empty path segment", true);
    // The same prefix is refused for spaces above; here the default backend is local and the store
    // opens.
    add("prefix_ignored_by_local", [](auto& s) { s.prefix = "a//b"; }, "");
    add("endpoint_not_a_url", [](auto& s) { s.endpoint = "not a url"; },
        "Storage error: Failed to build Spaces client: endpoint 'not a url' is not a URL", true);
    add("local_root_is_a_file", [&](auto& s) { s.local_root = dir.path / "plain-file"; },
        "Storage error: Failed to create local storage root " + (dir.path / "plain-file").string() + ": Not a directory");
    // This is 2^61, one more than the largest count the message names.
    add("too_many_permits", [](auto& s) { s.max_concurrency = 2305843009213693952ull; },
        "Storage error: storage.max_concurrency 2305843009213693952 exceeds the largest permit count 2305843009213693951");
    for (const auto& c : cases) {
        // The check a start makes first refuses the same, and makes no directory.
        auto looked = c.settings;
        // Only cases still on the shared root move to a path of their own; the plain-file case
        // must keep its root, since its expected text names that path.
        if (looked.local_root == dir.path / "data") looked.local_root = dir.path / ("looked-" + c.name);
        // Stays empty when the check passes, which equals the empty text of a case that opens.
        std::string checked;
        try {
            check_store_settings(looked);
        } catch (const ApiError& e) {
            checked = e.text();
        }
        EXPECT_EQ(checked, c.text) << c.name << " checked";
        EXPECT_FALSE(fs::exists(dir.path / ("looked-" + c.name))) << c.name;
        try {
            auto store = open_store(c.settings);
            EXPECT_EQ(c.text, "") << c.name << " opened";
        } catch (const ApiError& e) {
            EXPECT_EQ(e.kind(), ApiErrorKind::Storage) << c.name;
            EXPECT_EQ(e.text(), c.text) << c.name;
        }
    }
    StoreSettings one;
    one.local_root = dir.path / "data";
    one.max_concurrency = 0;
    // A limit of 0 is raised to one place.
    EXPECT_EQ(open_store(one)->operations->rules().places, 1u);
}

// The local root is the data directory, beside the database: a whole-store listing or prefix
// deletion must not reach it.
TEST(OpenStore, LocalStoreRefusesEmptyPrefixesAndCannotSign) {
    TempDir dir;
    StoreSettings s;
    s.local_root = dir.path;
    auto store = open_store(s);
    write_file(dir.path / "folioark.db", "database");
    runtime::Runtime rt(1);
    rt.block_on(folioark::core::blob::Unrecorded::put_bytes(*store, "books/1/1.epub", "x"));
    // normalise_key reduces "/" to the empty path, so both spellings mean the whole root.
    for (std::string prefix : {"", "/"}) {
        auto listed = catch_api_error(rt, [&]() -> Task<void> { co_await list_keys(*store, prefix); });
        EXPECT_EQ(listed.kind, ApiErrorKind::Storage) << "list '" << prefix << "'";
        auto deleted = catch_api_error(rt, [&]() -> Task<void> { co_await store->delete_prefix(prefix); });
        EXPECT_EQ(deleted.kind, ApiErrorKind::Storage) << "delete '" << prefix << "'";
        EXPECT_NE(deleted.text.find("Refusing an empty prefix"), std::string::npos) << deleted.text;
    }
    EXPECT_EQ(read_file(dir.path / "folioark.db"), "database");
    EXPECT_TRUE(rt.block_on(store->exists("books/1/1.epub")));
    // Signing on a local store yields an empty result, not an exception.
    EXPECT_FALSE(rt.block_on(store->presigned_get_url("books/1/1.epub", std::chrono::seconds(300))));
}

}  // namespace
}  // namespace folioark::core::blob
