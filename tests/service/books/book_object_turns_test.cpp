// The turns of a book's background writers and its deletion: a deletion waits for the writers
// that hold a share, and a writer that comes while a deletion holds or waits for the book
// waits until it is done.

#include "service/books/book_object_turns.hpp"

#include "core/blob/blob_store.hpp"
#include "core/blob/object_key.hpp"
#include "core/db/db_test_support.hpp"
#include "core/repository/book.hpp"
#include "core/repository/book_artifact_pending.hpp"
#include "media/cover/cover_store.hpp"
#include "service/books/book_deletion.hpp"
#include "service/covers/cover_apply.hpp"
#include "service/covers/webp_completion.hpp"
#include "service/ingest/artifact_repair.hpp"
#include "service/sidecar/sidecar.hpp"
#include "support/fresh_catalogue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace folioark::service::books {
namespace {

// Waits (bounded) for the condition; the steps it waits for are a few hops on the runtime.
bool wait_until(const std::function<bool()>& condition) {
    for (int i = 0; i < 6000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return condition();
}
bool wait_for(const std::atomic<bool>& flag) {
    return wait_until([&] { return flag.load(); });
}

TEST(BookObjectTurns, ADeletionWaitsForTheWritersAndWritersWaitForIt) {
    runtime::Runtime rt(2);
    constexpr std::int64_t book = 4711;
    auto writer = rt.block_on(share_book_objects(book));

    std::atomic<bool> owned{false}, released{false};
    std::promise<void> release_owner;
    auto owner_may_go = release_owner.get_future().share();
    std::thread deleting([&] {
        const std::int64_t ids[] = {book, 4712};
        auto held = rt.block_on(own_book_objects(ids));
        owned = true;
        owner_may_go.wait();
        // Told before the release: a writer that got the book in between would read false.
        released = true;
        held.clear();
    });
    // The deletion cannot have the book while a writer shares it.
    EXPECT_FALSE(owned.load());
    { auto done = std::move(writer); }
    EXPECT_TRUE(wait_for(owned));

    // A writer coming now waits for the deletion to end.
    std::atomic<bool> shared{false};
    std::thread writing([&] {
        auto share = rt.block_on(share_book_objects(book));
        EXPECT_TRUE(released.load()) << "a writer got the book while its deletion held it";
        shared = true;
    });
    // Another book is not held up.
    auto other = rt.block_on(share_book_objects(9999));
    EXPECT_TRUE(other);
    EXPECT_FALSE(shared.load());
    release_owner.set_value();
    deleting.join();
    writing.join();
    EXPECT_TRUE(shared.load());
}

// The background writers of a book's objects, each over a real catalogue and local store
// holding one book (its file, metadata and a stored cover JPEG).
struct WriterBench {
    using Writer = std::function<runtime::Task<void>(WriterBench&)>;
    struct Case {
        const char* name;
        Writer write;
        std::vector<std::string> keys;  // what the writer puts in the store
    };

    void open(std::size_t store_permits) {
        core::db::testing::run(database.run_migrations());
        core::blob::StoreSettings settings;
        settings.max_concurrency = store_permits;
        store = core::blob::open_local_store(dir.path() / "store", dir.path() / "cache", settings);
        const auto id = std::to_string(book);
        const auto file = std::to_string(file_id);
        core::db::testing::run(database.write([&](core::db::Connection& c) {
            c.execute_script("INSERT INTO library (id, name, icon) VALUES (1, 'L', 'book');"
                             "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/l');"
                             "INSERT INTO book (id, library_id, library_path_id, book_cover_hash) VALUES (" + id +
                             ", 1, 1, 'h');"
                             "INSERT INTO book_metadata (book_id, title) VALUES (" + id + ", 'T');"
                             "INSERT INTO book_file (id, book_id, file_name, file_sub_path, is_book, book_type) VALUES (" +
                             file + ", " + id + ", 'b.epub', '', 1, 'EPUB');");
            core::repository::book_artifact_pending::mark(c, book, file_id);
        }));
        core::db::testing::run(folioark::core::blob::Unrecorded::put_bytes(*store, media::cover::book_cover_key(book, "jpg"), jpeg_of_one_pixel()));
    }
    static std::string jpeg_of_one_pixel() {
        core::db::testing::TempDir scratch;
        auto one = core::blob::open_local_store(scratch.path() / "s", scratch.path() / "c", {});
        auto pixel = media::cover::Raster::rgb8(2, 2);
        return core::db::testing::run(
            media::cover::store_jpeg_with_webp_variant(*one, pixel, "p.jpg", "p.webp")).jpeg;
    }
    // Whether the store holds the object named `name`, under the name or a version of it.
    static runtime::Task<bool> holds_any_version(const core::blob::BlobStore& store, std::string name) {
        if (co_await store.exists(name)) co_return true;
        auto listing = store.list_prefix(name.substr(0, name.rfind('/') + 1));
        while (auto item = co_await listing.next()) {
            if (core::blob::name_of_version_key(item->location) == name) co_return true;
        }
        co_return false;
    }
    bool stored(const std::string& name) { return core::db::testing::run(holds_any_version(*store, name)); }

    static std::vector<Case> cases(std::int64_t book, std::int64_t file) {
        const auto cover = media::cover::Raster::rgb8(4, 6);
        return {
            {"cover change",
             [cover](WriterBench& t) -> runtime::Task<void> {
                 stomp::events::EventPublisher events;
                 const covers::CoverServices services{t.database, *t.store, events};
                 auto storing = covers::store_cover_image(services, t.book, cover, false);
                 co_await std::move(storing);
             },
             {media::cover::book_cover_key(book, "webp"), media::cover::book_thumbnail_key(book, "jpg"),
              media::cover::book_thumbnail_key(book, "webp")}},
            {"sidecar export",
             [](WriterBench& t) -> runtime::Task<void> {
                 auto writing = sidecar::write_book_sidecar(t.database, *t.store, t.book, t.file_id);
                 co_await std::move(writing);
             },
             {sidecar::sidecar_object_key(book, file)}},
            {"WebP completion",
             [](WriterBench& t) -> runtime::Task<void> {
                 auto completing = covers::complete_missing_webp(t.database, t.store);
                 co_await std::move(completing);
             },
             {media::cover::book_cover_key(book, "webp")}},
            {"interrupted import repair",
             [](WriterBench& t) -> runtime::Task<void> {
                 // Each task is named before it is awaited: g++ 12 destroys a temporary argument
                 // of an awaited call twice.
                 ingest::IngestServices services{t.database, t.store, {}};
                 auto completing = ingest::complete_pending_artifacts(std::move(services), {});
                 co_await std::move(completing);
             },
             {media::cover::book_cover_key(book, "webp")}},
        };
    }
    // The writer on a thread of its own; its refusal of a book that is gone is no failure here.
    std::thread start(const Writer& write) {
        return std::thread([this, write] {
            try {
                core::db::testing::run(write(*this));
            } catch (const std::exception&) {
            }
        });
    }

    // Each case on a bench of its own: a book `first_book` + its index (the turns are the
    // process's) in a store of `store_permits` permits.
    static void for_each_case(std::int64_t first_book, std::size_t store_permits,
                              const std::function<void(WriterBench&, const Case&)>& check) {
        const auto count = cases(0, 0).size();
        for (std::size_t i = 0; i < count; ++i) {
            WriterBench t;
            t.book = first_book + static_cast<std::int64_t>(i);
            t.file_id = first_book + 1000 + static_cast<std::int64_t>(i);
            t.open(store_permits);
            const auto c = cases(t.book, t.file_id)[i];
            SCOPED_TRACE(c.name);
            check(t, c);
        }
    }

    std::int64_t book = 0;
    std::int64_t file_id = 0;
    core::db::testing::TempDir dir;
    core::db::Database database = core::db::testing::run(core::db::Database::connect(::folioark::testing::fresh_catalogue(dir.file("folioark.db"))));
    core::blob::BlobStoreHandle store;
};

// A writer that comes while the book's deletion holds it waits, finds the rows gone once
// the deletion has committed, and writes nothing.
TEST(BookObjectWriters, AWriterAfterTheDeletionWritesNothing) {
    WriterBench::for_each_case(8100, 8, [](WriterBench& t, const WriterBench::Case& c) {
        const std::int64_t ids[] = {t.book};
        auto held = core::db::testing::run(own_book_objects(ids));
        auto writing = t.start(c.write);
        EXPECT_TRUE(wait_until([&] { return book_object_waiters(t.book) == 1; })) << "the writer did not wait for the deletion";
        core::db::testing::run(t.database.write([&](core::db::Connection& conn) { core::repository::book::delete_by_ids(conn, ids); }));
        held.clear();
        writing.join();
        for (const auto& key : c.keys) EXPECT_FALSE(t.stored(key)) << key << " written for a deleted book";
    });
}

// A deletion that comes while a writer holds its share waits for the writer's objects and
// then removes them with the book.
TEST(BookObjectWriters, ADeletionWaitsForARunningWriter) {
    WriterBench::for_each_case(8200, 1, [](WriterBench& t, const WriterBench::Case& c) {
        // The store's one permit, held here, stops the writer at its first store call.
        auto store_turn = core::db::testing::run(core::blob::acquire_permit(*t.store));
        auto writing = t.start(c.write);
        EXPECT_TRUE(wait_until([&] { return t.store->operations->counts().waiting == 1; }));
        std::atomic<bool> deleted{false};
        std::thread deleting([&] {
            core::db::testing::run(delete_books(t.database, t.store, {t.book}));
            deleted = true;
        });
        EXPECT_TRUE(wait_until([&] { return book_object_waiters(t.book) == 1; })) << "the deletion did not wait for the writer";
        EXPECT_FALSE(deleted.load());
        store_turn.release();
        writing.join();
        deleting.join();
        for (const auto& key : c.keys) EXPECT_FALSE(t.stored(key)) << key << " outlived its book";
        EXPECT_FALSE(t.stored(media::cover::book_cover_key(t.book, "jpg")));
    });
}

}  // namespace
}  // namespace folioark::service::books
