/*
 * Tests the repository for book files, from creation with a derived object key through lookups,
 * partial updates and moves to deletion. Each test starts with one library, path and book made by
 * the fixture. Creation runs inside db.transaction because it takes more than one statement, while
 * single changes use db.write and lookups db.read. Several tests then alter rows with raw SQL to
 * reach states that the repository functions would not produce, such as a book type that can't be
 * decoded.
 */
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
        // The base set-up has to come first, as the lines after it insert into the catalogue.
        CatalogueTest::SetUp();
        library = add_library("Main");
        path = add_path(library);
        book = new_book(library, path);
    }
    // Builds the input for create without storing anything. The type is "EPUB" whatever the name,
    // so a test for another format must set book_type itself.
    NewBookFile epub(std::int64_t book_id, std::string_view name = "a.epub") {
        NewBookFile f;
        f.book_id = book_id;
        f.file_name = name;
        f.file_sub_path = "author/title";
        f.book_type = "EPUB";
        return f;
    }
    std::int64_t files() { return scalar<std::int64_t>("SELECT COUNT(*) FROM book_file"); }
    // Keeps the order of the rows, so comparing the result checks sorting as well as membership.
    static std::vector<std::int64_t> ids_of(const std::vector<BookFileRow>& rows) {
        std::vector<std::int64_t> out;
        for (const auto& r : rows) out.push_back(r.id);
        return out;
    }
    std::int64_t library = 0;
    std::int64_t path = 0;
    std::int64_t book = 0;
};

// The extension is the part after the last dot, lower-cased, so "archive.tar.GZ" gives "gz". It
// falls back to "bin" when there is no dot, nothing follows it, it is the name's first character,
// or it belongs to a directory as in "dir.v2/notes". The key holds the row's own id: file 7 of
// book 3, named "My Book.EPUB", gets books/3/7.epub.
TEST_F(BookFileRepository, CreateStoresTheCanonicalObjectKey) {
    struct Case {
        const char* file_name;
        const char* extension;
    };
    const Case cases[] = {{"My Book.EPUB", "epub"},    {"archive.tar.GZ", "gz"}, {"README", "bin"},
                          {"name.", "bin"},            {".hidden", "bin"},       {"dir.v2/notes", "bin"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file_name);
        const auto row = run(db.transaction([&](core::db::Connection& conn) { return create(conn, epub(book, c.file_name)); }));
        EXPECT_EQ(row.object_key, fmt::format("books/{}/{}.{}", book, row.id, c.extension));
        // Only the key is normalised; the file name is stored with its original case.
        EXPECT_EQ(row.file_name, c.file_name);
    }
}

TEST_F(BookFileRepository, CreateReturnsTheRowAsStored) {
    auto f = epub(book);
    f.initial_hash = "abc123";
    f.file_size_bytes = 5000;
    f.is_book = false;
    f.bitrate = 64000;
    const auto row = run(db.transaction([&](core::db::Connection& conn) { return create(conn, f); }));
    EXPECT_EQ(row.book_id, book);
    EXPECT_EQ(row.book_type, BookFileType::Epub);
    EXPECT_FALSE(row.is_book);
    EXPECT_EQ(row.initial_hash, "abc123");
    // create copies the initial hash into the current one, so the two start out equal and part
    // only when set_current_hash is called. Without an initial hash both stay empty, as checked at
    // the end.
    EXPECT_EQ(row.current_hash, "abc123");
    EXPECT_EQ(row.file_size_bytes, 5000);
    EXPECT_EQ(row.bitrate, 64000);
    EXPECT_FALSE(row.object_etag);
    EXPECT_FALSE(row.alt_format_current_hash);
    EXPECT_TRUE(row.added_on);

    const auto no_hash = run(db.transaction([&](core::db::Connection& conn) { return create(conn, epub(book, "b.epub")); }));
    EXPECT_FALSE(no_hash.initial_hash);
    EXPECT_FALSE(no_hash.current_hash);
}

TEST_F(BookFileRepository, CreateForAMissingBookLeavesNoRow) {
    const auto err = api_error_of(db.transaction([&](core::db::Connection& conn) { return create(conn, epub(9999)); }));
    EXPECT_EQ(err.kind(), ApiErrorKind::Database);
    EXPECT_THAT(err.payload(), HasSubstr("FOREIGN KEY"));
    // The failed foreign key must not leave a row behind, since a file without a book could not be
    // reached through any book.
    EXPECT_EQ(files(), 0);
}

// The key update and the insert stand or fall together: a row without its key would point
// at no payload.
TEST_F(BookFileRepository, CreateWhoseKeyIsTakenLeavesNoRow) {
    // The next file id will be 2; a row already holding the key it would get blocks the update.
    insert("INSERT INTO book_file (book_id, file_name, file_sub_path, book_type, object_key) VALUES (?, 'x', '', 'PDF', ?)",
           book, fmt::format("books/{}/2.epub", book));
    // The insert gets id 2, then its key books/{book}/2.epub collides with the row above. Rolling
    // back removes the new row, and the attempt that follows meets the same clash because id 2 is
    // handed out again.
    EXPECT_EQ(api_error_of(db.transaction([&](core::db::Connection& conn) { return create(conn, epub(book)); })).kind(), ApiErrorKind::Database);
    EXPECT_EQ(files(), 1);
    // Inside a caller's transaction the failure is the caller's to roll back, and is thrown.
    EXPECT_THROW(run(db.transaction([&](db::Connection& c) { create(c, epub(book)); })), DatabaseError);
    EXPECT_EQ(files(), 1);
}

// Each file has two hashes that can match, the one it was created with and the current one. When
// several files match, the one created later wins, whichever column matched. The steps below
// switch the columns around so that neither can be favoured unnoticed.
TEST_F(BookFileRepository, FindByHashPrefersTheNewestMatchInEitherColumnOfTheLibrary) {
    auto first = epub(book, "1.epub");
    first.initial_hash = "h-one";
    const auto older = run(db.transaction([&](core::db::Connection& conn) { return create(conn, first); }));
    auto second = epub(book, "2.epub");
    second.initial_hash = "h-two";
    const auto newer = run(db.transaction([&](core::db::Connection& conn) { return create(conn, second); }));

    run(db.write([&](core::db::Connection& conn) { return set_current_hash(conn, newer.id, "h-one"); }));  // newer matches by current_hash, older by initial_hash
    EXPECT_EQ(run(db.read([&](core::db::Connection& conn) { return find_by_hash(conn, "h-one", library); }))->id, newer.id);
    run(db.write([&](core::db::Connection& conn) { return set_current_hash(conn, older.id, "h-two"); }));  // and the reverse
    // Here older matches "h-two" by its current hash and newer by its initial one. A lookup that
    // tried the current hash first would wrongly return older.
    EXPECT_EQ(run(db.read([&](core::db::Connection& conn) { return find_by_hash(conn, "h-two", library); }))->id, newer.id);
    // The first hash still finds a file whose payload was rewritten.
    run(db.write([&](core::db::Connection& conn) { return set_current_hash(conn, newer.id, "h-three"); }));
    EXPECT_EQ(run(db.read([&](core::db::Connection& conn) { return find_by_hash(conn, "h-two", library); }))->id, newer.id);
    // Hashes are compared with case, so callers must keep to one spelling.
    EXPECT_FALSE(run(db.read([&](core::db::Connection& conn) { return find_by_hash(conn, "H-TWO", library); })));
    EXPECT_FALSE(run(db.read([&](core::db::Connection& conn) { return find_by_hash(conn, "nothing", library); })));
    // Only the given library's files count, soft-deleted books included.
    const auto other_library = add_library("Other");
    const auto elsewhere = new_book(other_library, add_path(other_library));
    auto third = epub(elsewhere, "3.epub");
    third.initial_hash = "h-other";
    const auto far = run(db.transaction([&](core::db::Connection& conn) { return create(conn, third); }));
    EXPECT_FALSE(run(db.read([&](core::db::Connection& conn) { return find_by_hash(conn, "h-other", library); })));
    EXPECT_EQ(run(db.read([&](core::db::Connection& conn) { return find_by_hash(conn, "h-other", other_library); }))->id, far.id);
    // Marking the book as deleted leaves its file findable by hash, so a match does not prove that
    // the book is still live.
    run(db.write([&](core::db::Connection& conn) { return conn.execute("UPDATE book SET deleted = 1 WHERE id = ?", elsewhere); }));
    EXPECT_EQ(run(db.read([&](core::db::Connection& conn) { return find_by_hash(conn, "h-other", other_library); }))->id, far.id);
}

TEST_F(BookFileRepository, FindByBooksOrdersByBookThenIdAndIgnoresRepeats) {
    const auto other = new_book(library, path);
    const auto a = run(db.transaction([&](core::db::Connection& conn) { return create(conn, epub(other, "a.epub")); })).id;
    const auto b = run(db.transaction([&](core::db::Connection& conn) { return create(conn, epub(book, "b.epub")); })).id;
    const auto c = run(db.transaction([&](core::db::Connection& conn) { return create(conn, epub(other, "c.epub")); })).id;
    // Files were created in the order a, b, c, yet b comes first because its book has the lower
    // id. The repeated book id adds no second copy of a or c.
    EXPECT_EQ(ids_of(run(db.read([&](core::db::Connection& conn) { return find_by_books(conn, std::vector<std::int64_t>{other, book, other}); }))), (std::vector<std::int64_t>{b, a, c}));
    // An empty list of ids is allowed and gives an empty result.
    EXPECT_TRUE(run(db.read([&](core::db::Connection& conn) { return find_by_books(conn, {}); })).empty());
    EXPECT_EQ(ids_of(run(db.read([&](core::db::Connection& conn) { return find_by_book(conn, other); }))), (std::vector<std::int64_t>{a, c}));
}

TEST_F(BookFileRepository, PrimaryFileIsTheLowestIdWithIsBook) {
    auto extra = epub(book, "cover.jpg");
    // This file is created first and so has the lowest id. It must be passed over, and until a
    // real book file exists there is no primary at all.
    extra.is_book = false;
    run(db.transaction([&](core::db::Connection& conn) { return create(conn, extra); }));
    EXPECT_FALSE(run(db.read([&](core::db::Connection& conn) { return find_primary(conn, book); })));

    const auto first = run(db.transaction([&](core::db::Connection& conn) { return create(conn, epub(book, "a.epub")); })).id;
    auto pdf = epub(book, "a.pdf");
    // The PDF is an equally valid book file, but its higher id keeps it from becoming primary.
    pdf.book_type = "PDF";
    run(db.transaction([&](core::db::Connection& conn) { return create(conn, pdf); }));
    EXPECT_EQ(run(db.read([&](core::db::Connection& conn) { return find_primary(conn, book); }))->id, first);
}

TEST_F(BookFileRepository, SetObjectEtagAlwaysWritesTheTagButKeepsAnUngivenSize) {
    auto f = epub(book);
    f.file_size_bytes = 100;
    const auto id = run(db.transaction([&](core::db::Connection& conn) { return create(conn, f); })).id;
    // The inner quotes are part of the tag and are stored with it.
    run(db.write([&](core::db::Connection& conn) { return set_object_etag(conn, id, std::string("\"etag-1\""), 2048); }));
    auto row = run(db.read([&](core::db::Connection& conn) { return find_by_id(conn, id); }));
    EXPECT_EQ(row->object_etag, "\"etag-1\"");
    EXPECT_EQ(row->file_size_bytes, 2048);
    // The two empty arguments mean different things: an empty tag clears the stored one, while an
    // empty size leaves 2048 in place. Anyone calling this just to change the size must pass the
    // current tag again.
    run(db.write([&](core::db::Connection& conn) { return set_object_etag(conn, id, std::nullopt, std::nullopt); }));
    row = run(db.read([&](core::db::Connection& conn) { return find_by_id(conn, id); }));
    EXPECT_FALSE(row->object_etag);
    EXPECT_EQ(row->file_size_bytes, 2048);
}

TEST_F(BookFileRepository, AudioPropertiesOnlyReplaceGivenValues) {
    auto f = epub(book, "a.m4b");
    f.book_type = "AUDIOBOOK";
    f.codec = "aac";
    f.duration_seconds = 60;
    const auto id = run(db.transaction([&](core::db::Connection& conn) { return create(conn, f); })).id;
    // Codec and duration are left unset here, so "aac" and 60 have to survive the update, while
    // bitrate and chapters, empty until now, are filled in.
    AudioProperties audio;
    audio.bitrate = 128000;
    audio.chapters_json = "[]";
    run(db.write([&](core::db::Connection& conn) { return update_audio_properties(conn, id, audio); }));
    const auto row = run(db.read([&](core::db::Connection& conn) { return find_by_id(conn, id); }));
    EXPECT_EQ(row->codec, "aac");
    EXPECT_EQ(row->duration_seconds, 60);
    EXPECT_EQ(row->bitrate, 128000);
    EXPECT_EQ(row->chapters_json, "[]");
}

// The key is fixed at creation. After the rename to "renamed.pdf" and the move to another book, it
// still holds the first book's id and ends in .epub. Neither the current book nor the current file
// type may be read from it, and recomputing it would lose the link to the stored payload.
TEST_F(BookFileRepository, LocationAndMoveKeepTheObjectKey) {
    const auto other = new_book(library, path);
    const auto row = run(db.transaction([&](core::db::Connection& conn) { return create(conn, epub(book, "a.epub")); }));
    run(db.write([&](core::db::Connection& conn) { return update_location(conn, row.id, "renamed.pdf", "elsewhere"); }));
    // The unknown id 9999 is skipped without an error, so the returned count is the way to notice
    // that fewer files moved than were asked for.
    EXPECT_EQ(run(db.write([&](core::db::Connection& conn) { return move_to_book(conn, other, std::vector<std::int64_t>{row.id, 9999}); })), 1u);
    EXPECT_EQ(run(db.write([&](core::db::Connection& conn) { return move_to_book(conn, other, {}); })), 0u);
    const auto moved = run(db.read([&](core::db::Connection& conn) { return find_by_id(conn, row.id); }));
    EXPECT_EQ(moved->book_id, other);
    EXPECT_EQ(moved->file_name, "renamed.pdf");
    EXPECT_EQ(moved->file_sub_path, "elsewhere");
    EXPECT_EQ(moved->object_key, row.object_key);
}

TEST_F(BookFileRepository, DeleteReportsRowsAndCascadesFromTheBook) {
    const auto id = run(db.transaction([&](core::db::Connection& conn) { return create(conn, epub(book)); })).id;
    // Deleting an id that does not exist is no error; the count of 0 reports it.
    EXPECT_EQ(run(db.write([&](core::db::Connection& conn) { return delete_(conn, 9999); })), 0u);
    EXPECT_EQ(run(db.write([&](core::db::Connection& conn) { return delete_(conn, id); })), 1u);
    EXPECT_FALSE(run(db.read([&](core::db::Connection& conn) { return find_by_id(conn, id); })));
    run(db.transaction([&](core::db::Connection& conn) { return create(conn, epub(book)); }));
    // The book is deleted with plain SQL, so it is the database's own cascade that removes the
    // file row. Stored payloads are not covered by this check.
    exec("DELETE FROM book WHERE id = ?", book);
    EXPECT_EQ(files(), 0);
}

TEST_F(BookFileRepository, LibraryListingCoversDeletedBooksAndUndecodableTypes) {
    const auto other_library = add_library("Other");
    const auto elsewhere = new_book(other_library, add_path(other_library));
    run(db.transaction([&](core::db::Connection& conn) { return create(conn, epub(elsewhere)); }));
    const auto deleted_book = new_book(library, path);
    const auto live = run(db.transaction([&](core::db::Connection& conn) { return create(conn, epub(book)); })).id;
    const auto gone = run(db.transaction([&](core::db::Connection& conn) { return create(conn, epub(deleted_book, "z.epub")); })).id;
    exec("UPDATE book SET deleted = 1 WHERE id = ?", deleted_book);
    // Enum values are matched with case, so 'epub' can be stored but not decoded as a
    // BookFileType.
    exec("UPDATE book_file SET book_type = 'epub' WHERE id = ?", live);

    const auto err = api_error_of(db.read([&](core::db::Connection& conn) { return find_by_id(conn, live); }));
    EXPECT_THAT(err.payload(), HasSubstr("\"book_type\""));
    EXPECT_THAT(err.payload(), HasSubstr("invalid value \"epub\" for enum BookFileType"));
    // One undecodable row fails the whole listing of its book, not just that row.
    EXPECT_EQ(api_error_of(db.read([&](core::db::Connection& conn) { return find_by_book(conn, book); })).kind(), ApiErrorKind::Database);

    // The library listing carries the type as plain text, which lets it return the row that
    // find_by_id refuses. It also includes files of deleted books and flags them, leaving the
    // caller to decide what to do with them.
    const auto rows = run(db.read([&](core::db::Connection& conn) { return find_by_library(conn, library); }));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, live);
    EXPECT_EQ(rows[0].book_type, "epub");
    EXPECT_FALSE(rows[0].deleted);
    EXPECT_EQ(rows[0].library_path_id, path);
    EXPECT_EQ(rows[1].id, gone);
    EXPECT_TRUE(rows[1].deleted);
    // The id list spans all libraries: the two files above plus the one in the other library.
    EXPECT_EQ(run(db.read([&](core::db::Connection& conn) { return list_book_file_ids(conn); })).size(), 3u);
}

TEST_F(BookFileRepository, ThirtyTwoBitFieldsRefuseWiderValues) {
    const auto id = run(db.transaction([&](core::db::Connection& conn) { return create(conn, epub(book)); })).id;
    // The value is 2 to the power of 32, which would turn into 0 if cut to 32 bits. The read must
    // fail and name the column instead of returning a wrong rate.
    exec("UPDATE book_file SET sample_rate = 4294967296 WHERE id = ?", id);
    EXPECT_THAT(api_error_of(db.read([&](core::db::Connection& conn) { return find_by_id(conn, id); })).payload(), HasSubstr("\"sample_rate\""));
}

}  // namespace
}  // namespace folioark::core::repository::book_file
