// The book record assembly and the row-free conversions: lists longer than one statement can
// bind, the progress and file splits, the comic role lists, extensions and shelf sorts.

#include "../router/app_fixture.hpp"

#include "api/auth/access.hpp"
#include "api/books/assembly.hpp"
#include "core/repository/comic_metadata.hpp"
#include "core/repository/shelf.hpp"
#include "platform/json/write.hpp"

#include <gtest/gtest.h>

namespace folioark::api::testing {
namespace {

namespace repo = core::repository;

using namespace folioark::api::books;
using core::models::enums::BookFileType;

// More ids than SQLite binds in one statement (32766): the assembly, the batch's id lookup and
// the access filter all take such lists, so a large library lists instead of failing.
TEST(BookAssembly, ListsLongerThanOneStatementBuild) {
    AppFixture app;
    const auto user = app.add_user("reader", {});
    // 234 more than the limit, so one bound parameter for each id cannot fit a single statement.
    constexpr int count = 33000;
    // The recursive query numbers the books 1 to 33000 and derives each title from its id, so any
    // position in the result can be checked without a lookup. The mapping row is what lets a user
    // without permissions see library 1.
    app.script("INSERT INTO library (id, name, icon) VALUES (1, 'Books', 'book');"
             "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/lib');"
             "INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + std::to_string(user) + ", 1);"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) + ") "
             "INSERT INTO book (id, library_id, library_path_id) SELECT i, 1, 1 FROM n;"
             "INSERT INTO book_metadata (book_id, title) SELECT id, 'Book ' || id FROM book;");
    std::vector<std::int64_t> ids;
    // The ids go in from highest to lowest, while the checks below expect the books from 1
    // upwards, so the result must not simply follow the order of the request.
    for (int i = count; i >= 1; --i) ids.push_back(i);
    auto& rt = app.runtime();
    const auto visible = rt.block_on(auth::filter_accessible_book_ids(app.db(), user, ids));
    EXPECT_EQ(visible.size(), ids.size());
    // The lambda captures locals by reference; block_on returns only when the read is done, so
    // they outlive it.
    const auto books = rt.block_on(app.db().read([&](core::db::Connection& c) {
        const auto rows = find_books_by_ids(c, visible);
        return build_book_dtos(c, rows, user);
    }));
    // An assertion and not an expectation, because front(), back() and books[500] need a filled
    // list.
    ASSERT_EQ(books.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(books.front().id, 1);
    EXPECT_EQ(books.back().id, count);
    EXPECT_EQ(books[500].title, "Book 501");  // across a chunk boundary
    EXPECT_EQ(books[500].library_name, "Books");
}

TEST(BookAssembly, FilesProgressAndMetadataParts) {
    // No metadata row and no user progress are set here, which is why the title comes out empty
    // and both metadata and the read status are absent.
    BookDtoParts parts;
    parts.book.id = 7;
    parts.book.library_id = 1;
    parts.book.library_path_id = 3;
    parts.library_path = "/lib";
    const auto file = [](std::int64_t id, bool is_book, BookFileType type, std::string name, std::string sub = "") {
        repo::book_file::BookFileRow f;
        f.id = id;
        f.book_id = 7;
        f.is_book = is_book;
        f.book_type = type;
        f.file_name = std::move(name);
        f.file_sub_path = std::move(sub);
        return f;
    };
    // The supplementary file is listed first on purpose: the primary file is the first one with
    // is_book set, here id 2, and the next such file becomes an alternative format.
    parts.files = {file(1, false, BookFileType::Pdf, "notes.pdf"), file(2, true, BookFileType::Epub, "a.epub", "x/y"),
                   file(3, true, BookFileType::Pdf, "a.pdf")};
    const auto progress = [](BookFileType type, std::optional<std::string> p, std::optional<std::string> href,
                             std::optional<double> pct) {
        repo::FileProgressWithBook e;
        e.book_id = 7;
        e.book_type = type;
        e.progress.progress = std::move(p);
        e.progress.position_href = std::move(href);
        e.progress.progress_percent = pct;
        return e;
    };
    // The type decides how the progress text is read: a page for Pdf and Cbx, a position in
    // milliseconds for Audiobook with the track index in the href, and a cfi for Mobi and Epub.
    // "12.5" is no whole number, so that page is empty, and its missing percentage becomes 0.0.
    // The track index " 3 " is read despite its blanks.
    parts.file_progress = {progress(BookFileType::Pdf, "12", std::nullopt, 40.0),
                           progress(BookFileType::Cbx, "12.5", std::nullopt, std::nullopt),
                           progress(BookFileType::Audiobook, "-3", " 3 ", 10.0),
                           progress(BookFileType::Mobi, "cfi-a", "h", 1.0),
                           progress(BookFileType::Epub, "cfi-b", std::nullopt, 2.0)};
    const auto dto = assemble_book_dto(std::move(parts));
    EXPECT_EQ(dto.title, "");
    EXPECT_FALSE(dto.metadata);
    ASSERT_TRUE(dto.primary_file);
    EXPECT_EQ(dto.primary_file->id, 2);
    EXPECT_EQ(dto.primary_file->file_path, "/lib/x/y/a.epub");
    ASSERT_EQ(dto.alternative_formats.size(), 1u);
    // The empty sub path leaves no second slash between the library path and the name.
    EXPECT_EQ(dto.alternative_formats[0].file_path, "/lib/a.pdf");
    ASSERT_EQ(dto.supplementary_files.size(), 1u);
    EXPECT_EQ(dto.pdf_progress->page, 12);
    EXPECT_EQ(dto.cbx_progress->page, std::nullopt);
    EXPECT_EQ(dto.cbx_progress->percentage, 0.0);
    EXPECT_EQ(dto.audiobook_progress->position_ms, -3);
    EXPECT_EQ(dto.audiobook_progress->track_index, 3);
    EXPECT_EQ(dto.epub_progress->cfi, "cfi-b");  // the last e-book entry wins
    EXPECT_FALSE(dto.read_status);
    EXPECT_EQ(dto.library_path->id, 3);
    // Without a metadata row the key is still written, as null.
    const std::string written = folioark::json::write_json(dto);
    // This check has to come first: with no "metadata" key at all, both searches below would
    // return npos and compare equal.
    ASSERT_NE(written.find("\"metadata\""), std::string::npos) << written;
    EXPECT_EQ(written.find("\"metadata\":null,"), written.find("\"metadata\"")) << written;
}

TEST(BookAssembly, PageTextsThatAreNoIntegers) {
    for (const auto& [text, page] : std::vector<std::pair<std::string, std::optional<std::int64_t>>>{
             {"+7", 7}, {"-3", -3}, {"", std::nullopt}, {"+", std::nullopt}, {"+-3", std::nullopt}, {" 1", std::nullopt},
             {"99999999999999999999", std::nullopt}}) {
        // The parts are built anew in each round because assemble_book_dto takes them by move. The
        // texts show that one leading sign is accepted, that blanks are not, and that twenty
        // nines, beyond the 64-bit range, give no page instead of a clipped one.
        BookDtoParts parts;
        repo::FileProgressWithBook e;
        e.book_type = BookFileType::Pdf;
        e.progress.progress = text;
        parts.file_progress = {e};
        EXPECT_EQ(assemble_book_dto(std::move(parts)).pdf_progress->page, page) << text;
    }
}

TEST(BookRecords, ExtensionsAndShelfSorts) {
    // A trailing dot gives an empty extension, while a name with nothing but dots before its last
    // dot, such as ".hidden" or "..", gives none. Upper-casing covers letters outside ASCII too.
    for (const auto& [name, ext] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"book.epub", "EPUB"}, {"a.tar.gz", "GZ"}, {"book.", ""}, {".hidden", std::nullopt}, {"README", std::nullopt},
             {"..", std::nullopt}, {"ärger.äpf", "ÄPF"}}) {
        EXPECT_EQ(file_extension(name), ext) << name;
    }
    // Both parts are trimmed and the direction keeps the case it was written in; "ASC" is filled
    // in only when there is no comma part. An empty field name gives no sort at all.
    const auto sort = [](std::optional<std::string> text) { return parse_sort_param(text); };
    EXPECT_EQ(sort(" title , desc ")->field, "title");
    EXPECT_EQ(sort(" title , desc ")->direction, "desc");
    EXPECT_EQ(sort("title")->direction, "ASC");
    EXPECT_FALSE(sort(",desc"));
    EXPECT_FALSE(sort(std::nullopt));
}

TEST(BookRecords, ComicCreatorsGoToTheirRoleLists) {
    repo::comic_metadata::ComicMetadataRow row;
    row.volume_number = 3;
    row.manga = false;
    ComicRelations rel;
    // Roles are matched without regard to case and "cover_artist" may be written without the
    // underscore. The writer "D" must not turn up in the role lists checked below.
    rel.creators = {{"A", "penciller"}, {"B", "cover_artist"}, {"C", "coverartist"}, {"D", "writer"}, {"E", "Editor"}};
    const auto dto = comic_metadata_dto(row, rel);
    EXPECT_EQ(dto.pencillers, std::vector<std::string>{"A"});
    EXPECT_EQ(dto.cover_artists, (std::vector<std::string>{"B", "C"}));
    EXPECT_EQ(dto.editors, std::vector<std::string>{"E"});
    const auto text = folioark::json::write_json(dto);
    EXPECT_NE(text.find(R"("volumeNumber":3,)"), std::string::npos);
    // An unset flag is written as null and a false one as false, so a reader can tell unknown from
    // no.
    EXPECT_NE(text.find(R"("blackAndWhite":null,"manga":false,)"), std::string::npos);
    EXPECT_NE(text.find(R"("characters":[],"teams":[],"locations":[],"pencillers":["A"])"), std::string::npos);
}

TEST(BookRecords, ChapterListsReadWholeOrNotAtAll) {
    EXPECT_FALSE(read_chapters(std::nullopt));
    // One field of the wrong type refuses the whole list, and so does text after the closing
    // bracket; no partial list is returned.
    EXPECT_FALSE(read_chapters(std::string("[{\"index\":\"x\"}]")));
    EXPECT_FALSE(read_chapters(std::string("[] x")));
    // Unknown keys such as "extra" are skipped, and a missing key and an explicit null both end up
    // as null.
    const auto list = read_chapters(std::string(R"([{"index":1,"extra":[1]},{"title":null}])"));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ(folioark::json::write_json(*list),
              R"([{"index":1,"title":null,"startTimeMs":null,"endTimeMs":null,"durationMs":null},)"
              R"({"index":null,"title":null,"startTimeMs":null,"endTimeMs":null,"durationMs":null}])");
}

TEST(BookRecords, ScoresAreFractionsOfTheDivisor) {
    // Id 1 appears twice and the later value counts: 2 / 4 = 0.5, not 4 / 4 or the sum 6 / 4.
    // Halves and quarters are exact in binary, so plain equality holds.
    const auto scores = recommendations::normalise_scores({{1, 4}, {2, 1}, {1, 2}}, 4);
    EXPECT_EQ(scores.at(1), 0.5);
    EXPECT_EQ(scores.at(2), 0.25);
}

}  // namespace
}  // namespace folioark::api::testing
