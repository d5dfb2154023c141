// The write-back of a user's edit takes that user's share of the file work: with the share and
// its queue held by the same user's other jobs it is refused for now (a failure that may pass,
// tried again later) and leaves the file as it was, while the write-back of the server's own
// (one resumed at a start) takes a free thread and writes the file.

#include "core/blob/blob_store.hpp"
#include "core/blob/stored_check.hpp"
#include "core/db/db_test_support.hpp"
#include "core/repository/book_file.hpp"
#include "platform/runtime/held_file_work.hpp"
#include "platform/runtime/test_support.hpp"
#include "service/metadata_update/write_back.hpp"
#include "service/store_faults/appending_writer.hpp"

#include <gtest/gtest.h>

#include "support/fresh_catalogue.hpp"

namespace folioark::service::metadata_update {
namespace {

using core::db::testing::run;
using core::repository::book_file::BookFileRow;

TEST(WriteBackShare, AnEditorsRewriteTakesTheirShareOfTheFileWork) {
    core::db::testing::TempDir dir;
    core::db::Database db = run(core::db::Database::connect(::folioark::testing::fresh_catalogue(dir.file("folioark.db"))));
    auto store = core::blob::open_local_store(dir.path() / "store", dir.path() / "cache", {});
    const std::string bytes(4000, 'e');
    const auto stored = run(core::blob::put_bytes_verified(*store, "books/1/1.epub", bytes));
    run(db.write([&](core::db::Connection& c) {
        c.execute_script("INSERT INTO library (id, name, icon) VALUES (1, 'L', 'book');"
                         "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/l');"
                         "INSERT INTO book (id, library_id, library_path_id) VALUES (1, 1, 1);");
        c.execute("INSERT INTO book_file (id, book_id, file_name, file_sub_path, is_book, book_type, object_key, "
                  "current_hash, file_size_bytes, object_etag) VALUES (1, 1, 'b.epub', '', 1, 'EPUB', ?, ?, ?, ?)",
                  stored.key, stored.sha256, static_cast<std::int64_t>(stored.size), stored.e_tag);
    }));
    // Read on the coroutine's own turn: a nested wait on the runtime that runs it would not do.
    const auto row = [&db]() -> runtime::Task<BookFileRow> {
        co_return *co_await db.read([](core::db::Connection& c) { return core::repository::book_file::find_by_id(c, 1); });
    };
    const folioark::testing::AppendingWriter writer("<!-- edited -->");
    constexpr std::int64_t editor = 7;
    std::optional<std::string> written_key;
    run([&]() -> runtime::Task<void> {
        runtime::testing::Door door;
        std::atomic<int> ran{0};
        const auto share = static_cast<int>(runtime::file_work_user_threads());
        const int jobs = share + static_cast<int>(runtime::kFileWorkUserQueueLimit);
        // Each call named first: g++ 12 destroys twice what a coroutine call inside a co_await
        // expression takes by value.
        for (int i = 0; i < jobs; ++i) {
            auto spawning = runtime::spawn_here(runtime::testing::held_job(door, ran, editor), "the editor's other reads");
            co_await std::move(spawning);
        }
        auto filling = runtime::testing::settle([&] {
            return door.waiting.load() == share && runtime::file_work_counts().waiting == runtime::kFileWorkUserQueueLimit;
        });
        co_await std::move(filling);

        const PostUpdateServices editors{db, store, dir.path() / "cache", editor};
        const BookFileRow before = co_await row();
        bool refused = false;
        try {
            auto writing = write_back_metadata(editors, before, core::models::FormatSettings{}, writer, {});
            co_await std::move(writing);
        } catch (const runtime::FileWorkBusy&) {
            refused = true;
        }
        EXPECT_TRUE(refused);
        const BookFileRow kept = co_await row();
        EXPECT_EQ(kept.object_key, stored.key);
        EXPECT_EQ(kept.current_hash, stored.sha256);

        const PostUpdateServices servers{db, store, dir.path() / "cache"};
        auto writing = write_back_metadata(servers, kept, core::models::FormatSettings{}, writer, {});
        co_await std::move(writing);
        written_key = (co_await row()).object_key;

        door.open();
        auto ending = runtime::testing::settle([&] { return ran.load() == jobs; });
        co_await std::move(ending);
        auto emptying = runtime::testing::settle(
            [&] { return runtime::file_work_counts().running == 0 && runtime::file_work_counts().waiting == 0; });
        co_await std::move(emptying);
    }());
    ASSERT_TRUE(written_key);
    EXPECT_NE(*written_key, stored.key);
    EXPECT_TRUE(run(core::blob::Unrecorded::get_bytes(*store, *written_key, 1 << 20)) == bytes + "<!-- edited -->");
}

}  // namespace
}  // namespace folioark::service::metadata_update
