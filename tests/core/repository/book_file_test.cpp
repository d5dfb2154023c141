#include "core/repository/book_file.hpp"

#include "catalogue_fixture.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace folioark::core::repository::book_file {
namespace {

using models::enums::BookFileType;
using testing::api_error_of;
using testing::run;
using ::testing::HasSubstr;

class BookFileRepository : public testing::CatalogueTest {
protected:
    void SetUp() override {
        CatalogueTest::SetUp();
        library = add_library("Main");
        path = add_path(library);
        book = new_book(library, path);
    }
    NewBookFile epub(std::int64_t book_id, std::string_view name = "a.epub") {
        NewBookFile f;
        f.book_id = book_id;
        f.file_name = name;
        f.file_sub_path = "author/title";
        f.book_type = "EPUB";
        return f;
    }
    std::int64_t files() { return scalar<std::int64_t>("SELECT COUNT(*) FROM book_file"); }
    static std::vector<std::int64_t> ids_of(const std::vector<BookFileRow>& rows) {
        std::vector<std::int64_t> out;
        for (const auto& r : rows) out.push_back(r.id);
        return out;
    }
    std::int64_t library = 0;
    std::int64_t path = 0;
    std::int64_t book = 0;
};

TEST_F(BookFileRepository, CreateStoresTheCanonicalObjectKey) {
    struct Case {
        const char* file_name;
        const char* extension;
    };
    const Case cases[] = {{"My Book.EPUB", "epub"},    {"archive.tar.GZ", "gz"}, {"README", "bin"},
                          {"name.", "bin"},            {".hidden", "bin"},       {"dir.v2/notes", "bin"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file_name);
        const auto row = run(create(db, epub(book, c.file_name)));
        EXPECT_EQ(row.object_key, fmt::format("books/{}/{}.{}", book, row.id, c.extension));
        EXPECT_EQ(row.file_name, c.file_name);
    }
}

TEST_F(BookFileRepository, CreateReturnsTheRowAsStored) {
    auto f = epub(book);
    f.initial_hash = "abc123";
    f.file_size_bytes = 5000;
    f.is_book = false;
    f.bitrate = 64000;
    const auto row = run(create(db, f));
    EXPECT_EQ(row.book_id, book);
    EXPECT_EQ(row.book_type, BookFileType::Epub);
    EXPECT_FALSE(row.is_book);
    EXPECT_EQ(row.initial_hash, "abc123");
    EXPECT_EQ(row.current_hash, "abc123");
    EXPECT_EQ(row.file_size_bytes, 5000);
    EXPECT_EQ(row.bitrate, 64000);
    EXPECT_FALSE(row.object_etag);
    EXPECT_FALSE(row.alt_format_current_hash);
    EXPECT_TRUE(row.added_on);

    const auto no_hash = run(create(db, epub(book, "b.epub")));
    EXPECT_FALSE(no_hash.initial_hash);
    EXPECT_FALSE(no_hash.current_hash);
}

TEST_F(BookFileRepository, CreateForAMissingBookLeavesNoRow) {
    const auto err = api_error_of(create(db, epub(9999)));
    EXPECT_EQ(err.kind(), ApiErrorKind::Database);
    EXPECT_THAT(err.payload(), HasSubstr("FOREIGN KEY"));
    EXPECT_EQ(files(), 0);
}

// The key update and the insert stand or fall together: a row without its key would point
// at no payload.
TEST_F(BookFileRepository, CreateWhoseKeyIsTakenLeavesNoRow) {
    // The next file id will be 2; a row already holding the key it would get blocks the update.
    insert("INSERT INTO book_file (book_id, file_name, file_sub_path, book_type, object_key) VALUES (?, 'x', '', 'PDF', ?)",
           book, fmt::format("books/{}/2.epub", book));
    EXPECT_EQ(api_error_of(create(db, epub(book))).kind(), ApiErrorKind::Database);
    EXPECT_EQ(files(), 1);
    // Inside a caller's transaction the failure is the caller's to roll back, and is thrown.
    EXPECT_THROW(run(db.transaction([&](db::Connection& c) { create(c, epub(book)); })), DatabaseError);
    EXPECT_EQ(files(), 1);
}

TEST_F(BookFileRepository, FindByHashPrefersTheNewestMatchInEitherColumn) {
    auto first = epub(book, "1.epub");
    first.initial_hash = "h-one";
    const auto older = run(create(db, first));
    auto second = epub(book, "2.epub");
    second.initial_hash = "h-two";
    const auto newer = run(create(db, second));

    run(set_current_hash(db, newer.id, "h-one"));  // newer matches by current_hash, older by initial_hash
    EXPECT_EQ(run(find_by_hash(db, "h-one"))->id, newer.id);
    run(set_current_hash(db, older.id, "h-two"));  // and the reverse
    EXPECT_EQ(run(find_by_hash(db, "h-two"))->id, newer.id);
    // The first hash still finds a file whose payload was rewritten.
    run(set_current_hash(db, newer.id, "h-three"));
    EXPECT_EQ(run(find_by_hash(db, "h-two"))->id, newer.id);
    EXPECT_FALSE(run(find_by_hash(db, "H-TWO")));
    EXPECT_FALSE(run(find_by_hash(db, "nothing")));
}

TEST_F(BookFileRepository, FindByBooksOrdersByBookThenIdAndIgnoresRepeats) {
    const auto other = new_book(library, path);
    const auto a = run(create(db, epub(other, "a.epub"))).id;
    const auto b = run(create(db, epub(book, "b.epub"))).id;
    const auto c = run(create(db, epub(other, "c.epub"))).id;
    EXPECT_EQ(ids_of(run(find_by_books(db, {other, book, other}))), (std::vector<std::int64_t>{b, a, c}));
    EXPECT_TRUE(run(find_by_books(db, {})).empty());
    EXPECT_EQ(ids_of(run(find_by_book(db, other))), (std::vector<std::int64_t>{a, c}));
}

TEST_F(BookFileRepository, PrimaryFileIsTheLowestIdWithIsBook) {
    auto extra = epub(book, "cover.jpg");
    extra.is_book = false;
    run(create(db, extra));
    EXPECT_FALSE(run(find_primary(db, book)));

    const auto first = run(create(db, epub(book, "a.epub"))).id;
    auto pdf = epub(book, "a.pdf");
    pdf.book_type = "PDF";
    run(create(db, pdf));
    EXPECT_EQ(run(find_primary(db, book))->id, first);
}

TEST_F(BookFileRepository, SetObjectEtagAlwaysWritesTheTagButKeepsAnUngivenSize) {
    auto f = epub(book);
    f.file_size_bytes = 100;
    const auto id = run(create(db, f)).id;
    run(set_object_etag(db, id, std::string("\"etag-1\""), 2048));
    auto row = run(find_by_id(db, id));
    EXPECT_EQ(row->object_etag, "\"etag-1\"");
    EXPECT_EQ(row->file_size_bytes, 2048);
    run(set_object_etag(db, id, std::nullopt, std::nullopt));
    row = run(find_by_id(db, id));
    EXPECT_FALSE(row->object_etag);
    EXPECT_EQ(row->file_size_bytes, 2048);
}

TEST_F(BookFileRepository, AudioPropertiesOnlyReplaceGivenValues) {
    auto f = epub(book, "a.m4b");
    f.book_type = "AUDIOBOOK";
    f.codec = "aac";
    f.duration_seconds = 60;
    const auto id = run(create(db, f)).id;
    AudioProperties audio;
    audio.bitrate = 128000;
    audio.chapters_json = "[]";
    run(update_audio_properties(db, id, audio));
    const auto row = run(find_by_id(db, id));
    EXPECT_EQ(row->codec, "aac");
    EXPECT_EQ(row->duration_seconds, 60);
    EXPECT_EQ(row->bitrate, 128000);
    EXPECT_EQ(row->chapters_json, "[]");
}

TEST_F(BookFileRepository, LocationAndMoveKeepTheObjectKey) {
    const auto other = new_book(library, path);
    const auto row = run(create(db, epub(book, "a.epub")));
    run(update_location(db, row.id, "renamed.pdf", "elsewhere"));
    EXPECT_EQ(run(move_to_book(db, other, {row.id, 9999})), 1u);
    EXPECT_EQ(run(move_to_book(db, other, {})), 0u);
    const auto moved = run(find_by_id(db, row.id));
    EXPECT_EQ(moved->book_id, other);
    EXPECT_EQ(moved->file_name, "renamed.pdf");
    EXPECT_EQ(moved->file_sub_path, "elsewhere");
    EXPECT_EQ(moved->object_key, row.object_key);
}

TEST_F(BookFileRepository, DeleteReportsRowsAndCascadesFromTheBook) {
    const auto id = run(create(db, epub(book))).id;
    EXPECT_EQ(run(delete_(db, 9999)), 0u);
    EXPECT_EQ(run(delete_(db, id)), 1u);
    EXPECT_FALSE(run(find_by_id(db, id)));
    run(create(db, epub(book)));
    exec("DELETE FROM book WHERE id = ?", book);
    EXPECT_EQ(files(), 0);
}

TEST_F(BookFileRepository, LibraryListingCoversDeletedBooksAndUndecodableTypes) {
    const auto other_library = add_library("Other");
    const auto elsewhere = new_book(other_library, add_path(other_library));
    run(create(db, epub(elsewhere)));
    const auto deleted_book = new_book(library, path);
    const auto live = run(create(db, epub(book))).id;
    const auto gone = run(create(db, epub(deleted_book, "z.epub"))).id;
    exec("UPDATE book SET deleted = 1 WHERE id = ?", deleted_book);
    exec("UPDATE book_file SET book_type = 'epub' WHERE id = ?", live);

    const auto err = api_error_of(find_by_id(db, live));
    EXPECT_THAT(err.payload(), HasSubstr("\"book_type\""));
    EXPECT_THAT(err.payload(), HasSubstr("invalid value \"epub\" for enum BookFileType"));
    EXPECT_EQ(api_error_of(find_by_book(db, book)).kind(), ApiErrorKind::Database);

    const auto rows = run(find_by_library(db, library));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, live);
    EXPECT_EQ(rows[0].book_type, "epub");
    EXPECT_FALSE(rows[0].deleted);
    EXPECT_EQ(rows[0].library_path_id, path);
    EXPECT_EQ(rows[1].id, gone);
    EXPECT_TRUE(rows[1].deleted);
    EXPECT_EQ(run(list_book_file_ids(db)).size(), 3u);
}

TEST_F(BookFileRepository, ThirtyTwoBitFieldsRefuseWiderValues) {
    const auto id = run(create(db, epub(book))).id;
    exec("UPDATE book_file SET sample_rate = 4294967296 WHERE id = ?", id);
    EXPECT_THAT(api_error_of(find_by_id(db, id)).payload(), HasSubstr("\"sample_rate\""));
}

}  // namespace
}  // namespace folioark::core::repository::book_file
