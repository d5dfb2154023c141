// The write-back of a user's edit takes that user's share of the file work: with the share and
// its queue held by the same user's other jobs it is refused for now (a failure that may pass,
// tried again later) and leaves the file as it was, while the write-back of the server's own
// (one resumed at a start) takes a free thread and writes the file.

#include "core/blob/blob_store.hpp"
#include "core/blob/stored_check.hpp"
#include "core/db/db_test_support.hpp"
#include "core/repository/book_file.hpp"
#include "service/metadata_update/write_back.hpp"
#include "service/store_faults/appending_writer.hpp"

#include <gtest/gtest.h>

#include "support/fresh_catalogue.hpp"
#include "support/held_file_share.hpp"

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
    const auto row = [&db] {
        return *run(db.read([](core::db::Connection& c) { return core::repository::book_file::find_by_id(c, 1); }));
    };
    const folioark::testing::AppendingWriter writer("<!-- edited -->");
    constexpr std::int64_t editor = 7;
    {
        const folioark::testing::HeldFileShare held(core::db::testing::test_runtime(), editor);
        ASSERT_TRUE(held.filled()) << "the editor's other jobs never took their whole share";
        const PostUpdateServices editors{db, store, dir.path() / "cache", editor};
        EXPECT_THROW(run(write_back_metadata(editors, row(), core::models::FormatSettings{}, writer, {})),
                     runtime::FileWorkBusy);
        EXPECT_EQ(row().object_key, stored.key);
        EXPECT_EQ(row().current_hash, stored.sha256);

        const PostUpdateServices servers{db, store, dir.path() / "cache"};
        run(write_back_metadata(servers, row(), core::models::FormatSettings{}, writer, {}));
    }
    const auto written = row();
    ASSERT_TRUE(written.object_key);
    EXPECT_NE(*written.object_key, stored.key);
    EXPECT_TRUE(run(core::blob::Unrecorded::get_bytes(*store, *written.object_key, 1 << 20)) == bytes + "<!-- edited -->");
}

}  // namespace
}  // namespace folioark::service::metadata_update
