// The written forms of the shared answers: key order, null and omitted keys.

#include "api/authors/records.hpp"
#include "api/bookdrop/records.hpp"
#include "api/books/shelf_records.hpp"
#include "api/magic_shelves/records.hpp"
#include "api/series/records.hpp"
#include "api/shelves/records.hpp"
#include "core/repository/audit_log.hpp"

#include "platform/json/read.hpp"
#include "platform/json/write.hpp"

#include <gtest/gtest.h>

namespace folioark::api {
namespace {

// Absence has two written forms here. Unset sort, iconType, fileNamingPattern, formatPriority and
// allowedFormats keep their keys with null, while unset formatCounts and bookCount drop their keys
// altogether.
TEST(ResponseRecords, LibraryLeavesOutCountsItDoesNotHave) {
    LibraryDto library;
    library.id = 3;
    library.name = "Comics";
    library.icon = "pi-book";
    library.watch = true;
    library.organization_mode = "AUTO_DETECT";
    library.metadata_source = "EMBEDDED";
    library.paths = {{1, 3, "/srv/comics"}};
    // The whole text is compared, so a key that is added, renamed or moved fails here even if the
    // values stay right.
    EXPECT_EQ(json::write_json(library),
              R"({"id":3,"name":"Comics","sort":null,"icon":"pi-book","iconType":null,"watch":true,)"
              R"("fileNamingPattern":null,"formatPriority":null,"allowedFormats":null,"organizationMode":"AUTO_DETECT",)"
              R"("metadataSource":"EMBEDDED","paths":[{"id":1,"libraryId":3,"path":"/srv/comics"}]})");

    library.sort = SortSpec{"title", "asc"};
    library.format_counts = std::vector<LibraryFormatCount>{{"EPUB", 12}};
    library.book_count = 12;
    // An allowedFormats that is set but empty must stay distinct from an unset one: it is written
    // as [], where the first half of the test got null.
    library.allowed_formats = std::vector<std::string>{};
    const std::string text = json::write_json(library);
    EXPECT_NE(text.find(R"("sort":{"field":"title","direction":"asc"})"), std::string::npos);
    EXPECT_NE(text.find(R"("allowedFormats":[])"), std::string::npos);
    // Cutting from formatCounts to the end of the text also proves that the two counts come last,
    // since the expected tail includes the closing brace. If the key were missing, find would give
    // npos and substr would throw, which fails the test too.
    EXPECT_EQ(text.substr(text.find(R"("formatCounts")")),
              R"("formatCounts":[{"bookType":"EPUB","count":12}],"bookCount":12})");
}

TEST(ResponseRecords, ShelfRecordsDifferOnlyInKeyOrder) {
    // Both records are filled by position, so the values follow each struct's member order: userId
    // 2 is sixth here and second in ShelfResponse. Reordering members in either struct means
    // reordering these values.
    const books::ShelfDto shelf{5, "Later", std::nullopt, "lucide", std::nullopt, 2, true, 9};
    const shelves::ShelfResponse response{5, 2, "Later", std::nullopt, std::nullopt, "lucide", true, 9};
    EXPECT_EQ(json::write_json(shelf),
              R"({"id":5,"name":"Later","icon":null,"iconType":"lucide","sort":null,"userId":2,"publicShelf":true,"bookCount":9})");
    EXPECT_EQ(json::write_json(response),
              R"({"id":5,"userId":2,"name":"Later","sort":null,"icon":null,"iconType":"lucide","publicShelf":true,"bookCount":9})");
}

TEST(ResponseRecords, MagicShelvesAndPreview) {
    const magic_shelves::MagicShelfDto shelf{1, 2, "Unread", std::nullopt, std::nullopt, R"({"type":"group"})", false, false,
                              "2024-01-01 10:00:00", "2024-01-02 10:00:00"};
    // filterJson is a text that happens to hold JSON, so it is written as a quoted string with its
    // inner quotes escaped, not as a nested object.
    EXPECT_EQ(json::write_json(shelf),
              R"({"id":1,"userId":2,"name":"Unread","icon":null,"iconType":null,"filterJson":"{\"type\":\"group\"}",)"
              R"("isPublic":false,"publicShelf":false,"createdAt":"2024-01-01 10:00:00","updatedAt":"2024-01-02 10:00:00"})");
    EXPECT_EQ(json::write_json(magic_shelves::MagicShelfPreviewResponse{2, {4, 7}}), R"({"count":2,"sampleIds":[4,7]})");
}

TEST(ResponseRecords, BookdropMetadataIsWrittenAsTheValueItHolds) {
    bookdrop::BookdropFileDto file;
    file.id = 9;
    file.file_path = "bookdrop/a.epub";
    file.file_name = "a.epub";
    file.created_at = "c";
    file.updated_at = "u";
    EXPECT_EQ(json::write_json(file),
              R"({"id":9,"filePath":"bookdrop/a.epub","fileName":"a.epub","fileSize":null,"status":null,)"
              R"("originalMetadata":null,"fetchedMetadata":null,"createdAt":"c","updatedAt":"u"})");
    // The metadata is a parsed value and is written as a nested object. nlohmann::json keeps
    // object keys sorted, so title, given first, comes out after authors.
    file.original_metadata = json::read_json<nlohmann::json>(R"({"title":"A","authors":["B"]})");
    file.status = "PENDING_REVIEW";
    const std::string text = json::write_json(file);
    // Matching both keys in one piece, up to the trailing comma, checks that status directly
    // precedes originalMetadata.
    EXPECT_NE(text.find(R"("status":"PENDING_REVIEW","originalMetadata":{"authors":["B"],"title":"A"},)"),
              std::string::npos);
}

TEST(ResponseRecords, ListItemsKeepTheirKeyOrder) {
    // The repository's row is itself the written record, so its members, filled here by position,
    // decide the answer's keys.
    const core::repository::AuditLogRow entry{1, std::nullopt, "admin", "LOGIN", std::nullopt, std::nullopt, "Signed in",
                                 "127.0.0.1", std::nullopt, "t"};
    EXPECT_EQ(json::write_json(entry),
              R"({"id":1,"userId":null,"username":"admin","action":"LOGIN","entityType":null,"entityId":null,)"
              R"("description":"Signed in","ipAddress":"127.0.0.1","countryCode":null,"createdAt":"t"})");
    // categories is left unfilled and is written as [], whereas the unset lastReadTime and addedOn
    // become null.
    series::SeriesSummaryDto series;
    series.series_name = "Dune";
    series.book_count = 6;
    series.read_count = 1;
    series.statuses = {"READ"};
    series.authors = {"Frank Herbert"};
    series.cover_book_ids = {3};
    EXPECT_EQ(json::write_json(series),
              R"({"seriesName":"Dune","bookCount":6,"readCount":1,"statuses":["READ"],"lastReadTime":null,)"
              R"("addedOn":null,"authors":["Frank Herbert"],"categories":[],"coverBookIds":[3]})");
    authors::AuthorSummaryDto author;
    author.id = 4;
    author.name = "Ursula";
    author.read_status = "UNREAD";
    // A whole-number rating keeps its decimal point, giving 4.0, while the untouched
    // readingProgress is written as plain 0.
    author.avg_personal_rating = 4.0;
    EXPECT_EQ(json::write_json(author),
              R"({"id":4,"name":"Ursula","sortName":null,"asin":null,"hasPhoto":false,"bookCount":0,"readCount":0,)"
              R"("readingCount":0,"seriesCount":0,"libraryIds":[],"categories":[],"readStatus":"UNREAD",)"
              R"("readingProgress":0,"latestAddedOn":null,"lastReadTime":null,"avgPersonalRating":4.0})");
}

}  // namespace
}  // namespace folioark::api
