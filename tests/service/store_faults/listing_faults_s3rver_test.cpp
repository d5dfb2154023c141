// Listings against s3rver behind the fault proxy: a store that lists keys outside the prefix
// asked for, pages for ever, lists a wrong size, refuses deletions or holds incomplete uploads.
// Every consumer of a listing acts only on what it asked about, a listing always ends, and a
// pass that could not do its work says so.

#include "core/blob/file_hash.hpp"
#include "core/blob/s3_fault_proxy.hpp"
#include "core/blob/s3rver_catalogue.hpp"
#include "core/error/api_error.hpp"
#include "media/scan/reconcile.hpp"
#include "core/repository/catalogue.hpp"
#include "service/libraries/orphan_collection.hpp"
#include "service/libraries/store_claim.hpp"
#include "service/tasks/bookdrop_scan.hpp"
#include "service/tasks/library_sync.hpp"
#include "service/tasks/scanning_libraries.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/peer.hpp"

#include <ctime>
#include <functional>
#include <set>
#include <thread>

namespace folioark::service {
namespace {

using core::db::testing::run;

constexpr const char* kOld = "2000-01-01T00:00:00.000Z";

class ListingFaults : public core::blob::testing::S3rverCatalogueTest {
protected:
    void SetUp() override {
        S3rverCatalogueTest::SetUp();
        if (not_set_up()) return;
        proxy = std::make_unique<core::blob::testing::S3FaultProxy>(peer->endpoint());
        store = open(core::blob::kMaxListPages);
        // A collection deletes only from a store claimed by its catalogue.
        run(libraries::claim_unclaimed_store(
            *store, *run(db.read([](core::db::Connection& c) { return core::repository::catalogue::catalogue_id(c); }))));
    }
    void TearDown() override {
        if (proxy) proxy->clear();
    }
    core::blob::BlobStoreHandle open(std::uint64_t max_list_pages) {
        auto settings = peer->settings(prefix);
        settings.endpoint = proxy->endpoint();
        settings.cache_dir = dir.path() / "cache";
        settings.retry_initial_backoff = std::chrono::milliseconds(1);
        settings.retry_max = 1;
        settings.max_list_pages = max_list_pages;
        return core::blob::open_store(settings);
    }
    std::string full(const std::string& key) const { return prefix + "/" + key; }
    void faults(const nlohmann::json& rules) { proxy->set_rules(rules.dump()); }
    // What s3rver holds, asked past the proxy.
    bool held(const std::string& key, const std::string& under = "") {
        auto direct = peer->settings(under.empty() ? prefix : under);
        direct.cache_dir = dir.path() / "direct";
        return run(core::blob::open_store(direct)->exists(key));
    }
    std::vector<std::string> listed(const std::string& under) {
        std::vector<std::string> keys;
        auto listing = store->list_prefix(under);
        while (auto item = run(listing.next())) keys.push_back(item->location);
        return keys;
    }
    // A live book with one stored file, its sidecar, covers and thumbnail: five objects, all
    // referenced by its rows. Returns their keys, the payload's first.
    std::vector<std::string> live_book() {
        if (library == 0) {
            library = insert("INSERT INTO library (name, icon) VALUES ('L', 'book')");
            path = insert("INSERT INTO library_path (library_id, path) VALUES (?, '/s3')", library);
        }
        const auto book =
            insert("INSERT INTO book (library_id, library_path_id, book_cover_hash) VALUES (?, ?, 'h')", library, path);
        const auto file = insert(
            "INSERT INTO book_file (book_id, file_name, file_sub_path, book_type, is_book, added_on) "
            "VALUES (?, 'b.epub', '', 'EPUB', 1, datetime('now', '-1 day'))",
            book);
        const auto b = std::to_string(book);
        const auto f = std::to_string(file);
        insert("UPDATE book_file SET object_key = ? WHERE id = ?", "books/" + b + "/" + f + ".epub", file);
        std::vector<std::string> keys = {"books/" + b + "/" + f + ".epub", "sidecars/" + b + "/" + f + ".metadata.json",
                                         "covers/" + b + ".jpg", "covers/" + b + ".webp", "thumbnails/" + b + ".jpg"};
        for (const auto& key : keys) run(folioark::core::blob::Unrecorded::put_bytes(*store, key, "object " + key));
        return keys;
    }

    std::unique_ptr<core::blob::testing::S3FaultProxy> proxy;
    core::blob::BlobStoreHandle store;
    std::int64_t library = 0;
    std::int64_t path = 0;
};

// A store that answers every listing with the keys of other prefixes too (as one that ignores
// the prefix asked for does), and with a key outside the configured store prefix: no consumer
// of a listing acts on them, and the orphan collection still collects the real orphan.
TEST_F(ListingFaults, KeysOutsideThePrefixAskedForAreNeverActedOn) {
    auto live = live_book();
    const auto second = live_book();
    live.insert(live.end(), second.begin(), second.end());
    run(folioark::core::blob::Unrecorded::put_bytes(*store, "authors/7.jpg", "photo"));
    const std::string orphan = "books/99/99.epub";
    run(folioark::core::blob::Unrecorded::put_bytes(*store, orphan, "nobody's"));
    // The first payload's key under another store prefix of the bucket.
    const std::string neighbour = "neighbour-" + prefix;
    auto other = peer->settings(neighbour);
    other.cache_dir = dir.path() / "other";
    run(folioark::core::blob::Unrecorded::put_bytes(*core::blob::open_store(other), live[0], "another system's"));

    nlohmann::json keys = nlohmann::json::array({full("authors/7.jpg"), full(orphan), neighbour + "/" + live[0]});
    for (const auto& key : live) keys.push_back(full(key));
    faults({{{"method", "GET"}, {"query", "list-type=2"}, {"action", "foreign_keys"}, {"keys", keys}}});

    // Every prefix a consumer lists (the scan, the orphan collection, the bookdrop poller, the
    // icon and the author photo lists) gives only its own keys.
    for (const std::string under : {"books/", "sidecars/", "covers/", "thumbnails/", "bookdrop/", "authors/", "icons/svg"}) {
        SCOPED_TRACE(under);
        const std::string wanted = under.ends_with('/') ? under : under + "/";
        for (const auto& key : listed(under)) EXPECT_TRUE(key.starts_with(wanted)) << key;
    }

    struct Case {
        const char* name;
        std::function<void()> check;
    };
    const Case cases[] = {
        {"the library scan's listing",
         [&] {
             const auto listing = run(media::scan::list_book_objects(*store));
             EXPECT_EQ(listing.non_canonical_keys, std::vector<std::string>{});
             EXPECT_EQ(listing.objects.size(), 3u);  // the two books and the orphan
         }},
        {"the bookdrop poller",
         [&] {
             const auto counts = run(tasks::scan_bookdrop(db, *store, std::filesystem::path()));
             EXPECT_EQ(counts.new_files, 0u);
             EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM bookdrop_file"), 0);
         }},
        {"a book's prefix deletion",
         [&] {
             const auto first_book = live[0].substr(0, live[0].rfind('/') + 1);
             // The listing names the payload twice (the store's own entry and the added one).
             run(store->delete_prefix(first_book));
             EXPECT_FALSE(held(live[0]));
             run(folioark::core::blob::Unrecorded::put_bytes(*store, live[0], "object " + live[0]));
         }},
        {"the orphan collection",
         [&] {
             runtime::CancellationToken cancel;
             // Without a grace window, as the listing names the orphan first with its own young date
             // (the repeat after it, dated old, counts once with it).
             EXPECT_NO_THROW(run(libraries::collect_orphan_objects(db, *store, cancel, false, std::chrono::seconds(0))));
             // The orphan goes, and only it.
             EXPECT_FALSE(held(orphan));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.check();
        for (const auto& key : live) EXPECT_TRUE(held(key)) << key;
        EXPECT_TRUE(held("authors/7.jpg"));
        EXPECT_TRUE(held(live[0], neighbour));
    }
}

// A listing whose pages never end: the same continuation token again, or a new one on every
// page. The listing fails within the page bound, so every consumer's pass fails with it (the
// library scan with its claims given back), and a later pass against a sound store runs.
TEST_F(ListingFaults, AListingThatNeverEndsFailsItsConsumer) {
    constexpr int bound = 20;
    auto bounded = open(bound);
    live_book();
    run(folioark::core::blob::Unrecorded::put_bytes(*bounded, "bookdrop/new.epub", "intake"));

    struct Consumer {
        const char* name;
        int listings;  // the most listings the consumer makes
        std::function<void()> run;
    };
    auto scanning = std::make_shared<tasks::ScanningLibraries>();
    const Consumer consumers[] = {
        {"library scan task", 1,
         [&] {
             tasks::LibraryEvents events;
             events.scanning = scanning;
             run(tasks::run_library_scan_task(db, *bounded, runtime::CancellationToken{}, std::nullopt, events));
         }},
        {"orphan collection", 8,
         [&] { run(libraries::collect_orphan_objects(db, *bounded, runtime::CancellationToken{}, true)); }},
        {"bookdrop poller", 1, [&] { run(tasks::scan_bookdrop(db, *bounded, std::filesystem::path())); }},
    };
    for (const bool fresh : {false, true}) {
        for (const auto& consumer : consumers) {
            SCOPED_TRACE(std::string(fresh ? "a new token on every page, " : "the same token again, ") + consumer.name);
            faults({{{"method", "GET"}, {"query", "list-type=2"}, {"action", "loop_token"}, {"fresh", fresh}}});
            try {
                consumer.run();
                ADD_FAILURE() << "a listing that never ends passed for a whole one";
            } catch (const core::ApiError& e) {
                EXPECT_NE(e.text().find(fresh ? "pages without an end" : "repeated the continuation token"), std::string::npos)
                    << e.text();
            }
            EXPECT_LE(proxy->hits(0), consumer.listings * (fresh ? bound : 2));
            proxy->clear();
            EXPECT_FALSE(scanning->contains(library));
            EXPECT_NO_THROW(consumer.run());
        }
    }
}

// What a listing says of a file's size changes the catalogue only when the object itself
// changed (another entity tag) and a HEAD agrees with the listing; the content hash then
// follows the bytes read back, so that checked reads of the changed file go on.
TEST_F(ListingFaults, AListedSizeReachesTheCatalogueOnlyForAConfirmedChange) {
    const auto key = live_book()[0];
    const auto file = scalar<std::int64_t>("SELECT id FROM book_file WHERE object_key = ?", key);
    const std::string original(2896, 'a');
    const std::string replaced(2900, 'b');
    core::repository::library::LibraryRow row;
    row.id = library;
    const auto catalogue = [&] {
        return std::tuple{scalar<std::int64_t>("SELECT file_size_bytes FROM book_file WHERE id = ?", file),
                          scalar<std::string>("SELECT object_etag FROM book_file WHERE id = ?", file),
                          scalar<std::string>("SELECT current_hash FROM book_file WHERE id = ?", file)};
    };
    const auto scan = [&] {
        auto listing = run(media::scan::list_book_objects(*store));
        return run(media::scan::reconcile_library_files(db, row, *store, listing));
    };

    struct Case {
        const char* name;
        bool replace;         // the object is replaced by a larger one outside the system
        nlohmann::json rule;  // the store's fault while the scan runs
        bool recorded;        // the catalogue takes the replacement's size and tag
        std::uint64_t errors;
    };
    const nlohmann::json wrong_size = {
        {"method", "GET"}, {"query", "list-type=2"}, {"action", "listing_size"}, {"keys", {full(key)}}, {"size", 1000}};
    const Case cases[] = {
        {"the same tag with another listed size", false, wrong_size, false, 0},
        {"a replaced object, listed as it is", true, nullptr, true, 0},
        {"a replaced object listed with a size its HEAD does not give", true, wrong_size, false, 0},
        {"a replaced object whose HEAD fails", true,
         {{"method", "HEAD"}, {"key", full(key)}, {"action", "status"}, {"status", 500}}, false, 1},
        {"a replaced object that cannot be read back whole", true,
         {{"method", "GET"}, {"key", full(key)}, {"action", "truncate"}, {"bytes", 100}}, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto stored = run(folioark::core::blob::Unrecorded::put_bytes(*store, key, original));
        insert("UPDATE book_file SET file_size_bytes = ?, object_etag = ?, current_hash = ? WHERE id = ?",
               static_cast<std::int64_t>(original.size()), stored.e_tag.value(), core::blob::sha256_hex(original), file);
        const auto before = catalogue();
        std::string etag_after = std::get<1>(before);
        if (c.replace) etag_after = run(folioark::core::blob::Unrecorded::put_bytes(*store, key, replaced)).e_tag.value();
        if (!c.rule.is_null()) faults(nlohmann::json::array({c.rule}));
        const auto report = scan();
        proxy->clear();
        EXPECT_EQ(report.errors, c.errors);
        if (c.recorded) {
            EXPECT_EQ(catalogue(), std::tuple(static_cast<std::int64_t>(replaced.size()), etag_after,
                                              core::blob::sha256_hex(replaced)));
        } else {
            EXPECT_EQ(catalogue(), before);
        }
        // A sound scan afterwards records what the store really holds.
        scan();
        const auto& now = c.replace ? replaced : original;
        EXPECT_EQ(catalogue(), std::tuple(static_cast<std::int64_t>(now.size()), etag_after, core::blob::sha256_hex(now)));
    }
}

// A listing that names a key again (a page answered twice) counts and deletes it once.
TEST_F(ListingFaults, ARepeatedKeyCountsOnce) {
    const std::string orphan = "books/99/99.epub";
    run(folioark::core::blob::Unrecorded::put_bytes(*store, orphan, "nobody's"));
    // Twice more after the store's own entry, the repeats dated long ago.
    faults({{{"method", "GET"}, {"query", "list-type=2"}, {"action", "foreign_keys"}, {"keys", {full(orphan), full(orphan)}},
             {"last_modified", kOld}}});
    runtime::CancellationToken cancel;
    EXPECT_EQ(run(libraries::collect_orphan_objects(db, *store, cancel, true)),
              "Orphan GC (dry run): 1 objects scanned, 0 orphans found; 1 unreferenced objects kept, younger than 24 hours "
              "(an upload or import may still be writing their rows)");
    EXPECT_EQ(run(libraries::collect_orphan_objects(db, *store, cancel, false, std::chrono::seconds(0))),
              "Orphan GC: 1 objects scanned, 1 orphans, 1 deleted (8 bytes)");
    EXPECT_FALSE(held(orphan));
}

// Deletions the store refuses: the objects stay, and the pass fails naming how many stayed, so
// that the command's status and the task's outcome show it. A dry run deletes nothing and
// passes.
TEST_F(ListingFaults, ACollectionWhoseDeletesAreRefusedFails) {
    run(folioark::core::blob::Unrecorded::put_bytes(*store, "books/99/99.epub", "nobody's"));
    run(folioark::core::blob::Unrecorded::put_bytes(*store, "covers/98.jpg", "nobody's"));
    faults({{{"method", "GET"}, {"query", "list-type=2"}, {"action", "age_listing"}},
            {{"method", "DELETE"}, {"key", full("books/")}, {"action", "status"}, {"status", 403}}});
    runtime::CancellationToken cancel;
    EXPECT_EQ(run(libraries::collect_orphan_objects(db, *store, cancel, true)),
              "Orphan GC (dry run): 2 objects scanned, 2 orphans found");
    try {
        run(libraries::collect_orphan_objects(db, *store, cancel, false));
        ADD_FAILURE() << "a collection whose deletes were refused reported success";
    } catch (const core::ApiError& e) {
        EXPECT_EQ(e.text(), "Storage error: 1 of 2 orphans could not be deleted; Orphan GC: 2 objects scanned, 2 orphans, 1 deleted (8 bytes)");
    }
    EXPECT_TRUE(held("books/99/99.epub"));
    EXPECT_FALSE(held("covers/98.jpg"));
}

// A store that refuses every deletion (each refusal spent on the client's retries) is asked for
// five in a row and no more: the pass stops there, fails saying so, and the rest wait.
TEST_F(ListingFaults, ACollectionStopsAfterARunOfRefusedDeletes) {
    for (int n = 0; n < 8; ++n) {
        run(folioark::core::blob::Unrecorded::put_bytes(*store, fmt::format("books/9{0}/9{0}.epub", n), "nobody's"));
    }
    faults({{{"method", "GET"}, {"query", "list-type=2"}, {"action", "age_listing"}},
            {{"method", "DELETE"}, {"action", "status"}, {"status", 403}}});
    runtime::CancellationToken cancel;
    try {
        run(libraries::collect_orphan_objects(db, *store, cancel, false));
        ADD_FAILURE() << "a collection whose deletes were refused reported success";
    } catch (const core::ApiError& e) {
        EXPECT_EQ(e.text(), "Storage error: 8 of 8 orphans could not be deleted; the store refused 5 deletions in a row, so "
                            "no further one was asked; the rest wait for the next pass; Orphan GC: 8 objects scanned, 8 "
                            "orphans, 0 deleted (0 bytes)");
    }
    // A refused request is answered once and not retried (403): one request per deletion asked.
    EXPECT_EQ(proxy->hits(1), 5);
    for (int n = 0; n < 8; ++n) EXPECT_TRUE(held(fmt::format("books/9{0}/9{0}.epub", n)));
}

// Incomplete multipart uploads. s3rver answers their listing "not implemented": the collection
// asks once and goes on. Where a store lists them (here a loopback fixture of the
// ListMultipartUploads and AbortMultipartUpload exchanges in the proxy), ours older than a day
// are aborted, a younger one and one under a prefix this system never uploads to stay, and a
// refused abort fails the pass.
TEST_F(ListingFaults, IncompleteUploadsOlderThanADayAreAborted) {
    runtime::CancellationToken cancel;
    {
        SCOPED_TRACE("a store that does not list uploads");
        faults({{{"method", "GET"}, {"query", "uploads"}, {"action", "forward"}}});
        EXPECT_EQ(run(libraries::collect_orphan_objects(db, *store, cancel, false)),
                  "Orphan GC: 0 objects scanned, 0 orphans, 0 deleted (0 bytes)");
        EXPECT_EQ(proxy->hits(0), 1);
        proxy->clear();
    }
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&now, &tm);
    char recent[32];
    std::strftime(recent, sizeof recent, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
    const nlohmann::json uploads = nlohmann::json::array({
        {{"key", full("books/1/1.epub")}, {"upload_id", "old-payload"}, {"initiated", kOld}},
        {{"key", full("bookdrop/big.m4b")}, {"upload_id", "old-intake"}, {"initiated", kOld}},
        {{"key", full("books/2/2.epub")}, {"upload_id", "running"}, {"initiated", recent}},
        {{"key", full("fonts/x.ttf")}, {"upload_id", "not-ours"}, {"initiated", kOld}},
    });
    const std::set<std::string> all = {"old-payload", "old-intake", "running", "not-ours"};
    const auto ids_left = [&] {
        std::set<std::string> ids;
        const auto state = proxy->state();
        for (const auto& u : state["rules"][0]["uploads"]) ids.insert(u["upload_id"].get<std::string>());
        return ids;
    };
    const nlohmann::json abort = {{"method", "DELETE"}, {"query", "uploadId="}, {"action", "abort_upload"}};
    const nlohmann::json refused = {{"method", "DELETE"}, {"query", "uploadId="}, {"action", "status"}, {"status", 403}};
    struct Case {
        const char* name;
        bool dry_run;
        nlohmann::json abort;
        bool fails;
        std::string text;  // the summary, or the failure's text
        std::set<std::string> left;
    };
    const Case cases[] = {
        {"dry run", true, abort, false,
         "Orphan GC (dry run): 0 objects scanned, 0 orphans found; 2 incomplete uploads found", all},
        {"aborts refused", false, refused, true,
         "Storage error: 2 of 2 incomplete uploads could not be aborted; Orphan GC: 0 objects scanned, 0 orphans, 0 deleted (0 bytes); "
         "2 incomplete uploads, 0 aborted",
         all},
        {"collection", false, abort, false,
         "Orphan GC: 0 objects scanned, 0 orphans, 0 deleted (0 bytes); 2 incomplete uploads, 2 aborted",
         {"running", "not-ours"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        faults({{{"method", "GET"}, {"query", "uploads"}, {"action", "list_uploads"}, {"uploads", uploads}}, c.abort});
        std::string text;
        bool failed = false;
        try {
            text = run(libraries::collect_orphan_objects(db, *store, cancel, c.dry_run));
        } catch (const core::ApiError& e) {
            failed = true;
            text = e.text();
        }
        EXPECT_EQ(failed, c.fails);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(ids_left(), c.left);
    }
}

// A scan of a bookdrop of many new files stopped part way (here its requester gone while the
// store holds one file's read): the files read before registered as they went, and the next
// scan reads and registers only the rest.
TEST_F(ListingFaults, ABookdropScanStoppedPartWayKeepsTheFilesItRead) {
    const std::size_t batch = tasks::bookdrop_register_batch;
    const std::size_t files = batch + 2;
    const auto key_of = [](std::size_t n) { return fmt::format("bookdrop/drop-{:04}.epub", n); };
    for (std::size_t n = 0; n < files; ++n) {
        run(folioark::core::blob::Unrecorded::put_bytes(*store, key_of(n), fmt::format("intake {}", n)));
    }
    // The listing is in key order: the read of the file after the first batch waits.
    faults({{{"method", "GET"}, {"key", full(key_of(batch))}, {"action", "stall"}}});
    runtime::CancellationToken caller;
    std::exception_ptr failure;
    std::thread scanning([&] {
        try {
            run(tasks::scan_bookdrop(db, *store, dir.path() / "cache", runtime::FileWorkFor(caller)));
        } catch (...) {
            failure = std::current_exception();
        }
    });
    const bool stalled = proxy->wait_stalled(1);
    const auto registered_meanwhile = scalar<std::int64_t>("SELECT COUNT(*) FROM bookdrop_file");
    caller.cancel();
    proxy->clear();
    scanning.join();
    ASSERT_TRUE(stalled);
    EXPECT_EQ(registered_meanwhile, static_cast<std::int64_t>(batch));
    ASSERT_TRUE(failure) << "the scan whose caller went ended as if it had not";
    try {
        std::rethrow_exception(failure);
    } catch (const runtime::GivenUp&) {
    }
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM bookdrop_file WHERE status = 'PENDING_REVIEW'"),
              static_cast<std::int64_t>(batch));

    // Every read of a bookdrop file counted on its way.
    faults({{{"method", "GET"}, {"key", full("bookdrop/")}, {"action", "trickle"}, {"bytes", 1 << 20}, {"interval_ms", 0}}});
    const auto counts = run(tasks::scan_bookdrop(db, *store, dir.path() / "cache"));
    EXPECT_EQ(tasks::bookdrop_summary(counts), "Bookdrop scan: 2 new files, 0 skipped, 0 discarded (object gone)");
    EXPECT_EQ(proxy->hits(0), 2);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM bookdrop_file"), static_cast<std::int64_t>(files));
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(DISTINCT object_key) FROM bookdrop_file"), static_cast<std::int64_t>(files));
}

}  // namespace
}  // namespace folioark::service
