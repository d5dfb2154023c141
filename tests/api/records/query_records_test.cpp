// The route query records: defaults, empty values and refusals as the routes meet them.

#include "api/audit_logs/records.hpp"
#include "api/authors/records.hpp"
#include "api/books/query_records.hpp"
#include "api/libraries/records.hpp"
#include "api/search/records.hpp"
#include "api/system/records.hpp"

#include <gtest/gtest.h>

namespace folioark::api {
namespace {

const std::string prefix = "Failed to deserialize query string: ";

template <class R>
std::string refusal(std::string_view query) {
    auto result = json::read_query<R>(query);
    if (auto* r = std::get_if<json::Rejection>(&result)) {
        EXPECT_EQ(r->status, 400);
        return r->text;
    }
    return "accepted";
}

TEST(QueryRecords, AbsentKeysTakeTheirDefaults) {
    const auto search = json::read_query_record<search::SearchQuery>("");
    EXPECT_EQ(search.q, "");
    EXPECT_FALSE(search.limit);
    EXPECT_FALSE(search.group_limit);
    EXPECT_FALSE(search.with_description);
    EXPECT_EQ(json::read_query_record<path::PathQuery>("").path, "/");
    EXPECT_EQ(json::read_query_record<authors::AuthorMetadataSearchQuery>("q=le+guin").region, "us");
    EXPECT_EQ(json::read_query_record<authors::AuthorRegionQuery>("").region, "us");
    EXPECT_FALSE(json::read_query_record<DeleteLibraryQuery>("").delete_books);
    EXPECT_EQ(json::read_query_record<RecommendationsQuery>("").limit, 20);
    EXPECT_EQ(json::read_query_record<search::SearchQuery>("group_limit=3").group_limit, 3);
}

TEST(QueryRecords, RefusalsNameTheKeyOfAValueThatDoesNotConvert) {
    EXPECT_EQ(refusal<DeleteLibraryQuery>("deleteBooks=yes"),
              prefix + "deleteBooks: provided string was not `true` or `false`");
    EXPECT_EQ(refusal<RecommendationsQuery>("limit="), prefix + "limit: cannot parse integer from empty string");
    EXPECT_EQ(refusal<ViewerSettingQuery>(""), prefix + "missing field `bookFileId`");
    EXPECT_EQ(refusal<MetadataUpdateQuery>("replaceMode=REPLACE"),
              prefix + "replaceMode: unknown variant `REPLACE`, expected one of `REPLACE_ALL`, `REPLACE_MISSING`, "
                       "`REPLACE_WHEN_PROVIDED`");
    EXPECT_EQ(refusal<ViewerSettingQuery>("bookFileId=1.5"), prefix + "bookFileId: invalid digit found in string");
}

TEST(QueryRecords, EmptyLibraryIdIsAbsentOnlyWhereTheRecordSaysSo) {
    const auto books = json::read_query_record<BookFilterQuery>("libraryId=&shelfId=4");
    EXPECT_FALSE(books.library_id);
    EXPECT_EQ(books.shelf_id, 4);
    EXPECT_EQ(refusal<ViewerSettingQuery>("bookFileId="), prefix + "bookFileId: cannot parse integer from empty string");
}

TEST(QueryRecords, BooksListReadsTheRestAsPaging) {
    const auto books = json::read_query_record<BookFilterQuery>(
        "page=2&libraryId=1&size=&sort=title&dir=desc&status=READ&search=dune&t=123");
    EXPECT_EQ(books.library_id, 1);
    EXPECT_EQ(books.status, "READ");
    EXPECT_EQ(books.paging.page, 2);
    EXPECT_FALSE(books.paging.size);
    EXPECT_EQ(books.paging.sort, "title");
    EXPECT_EQ(books.paging.dir, "desc");
    EXPECT_EQ(books.paging.search, "dune");

    EXPECT_EQ(refusal<BookFilterQuery>("page=1&page=2"), prefix + "duplicate field `page`");
    EXPECT_EQ(refusal<BookFilterQuery>("page=x"), prefix + "page: invalid digit found in string");
    EXPECT_EQ(refusal<PageQuery>("size=1&size=1"), prefix + "duplicate field `size`");
    EXPECT_EQ(refusal<audit_logs::AuditLogQuery>("page=1&page=1"), prefix + "duplicate field `page`");
}

TEST(QueryRecords, UndeclaredKeysNeverRefuse) {
    EXPECT_EQ(refusal<DeleteLibraryQuery>("_=1712345678&_=2&deleteBooks=true"), "accepted");
    EXPECT_EQ(refusal<RecommendationsQuery>("limit=5&v=1"), "accepted");
    EXPECT_EQ(refusal<BookBatchQuery>("ids=3&unpaged=true&sort=name,asc"), "accepted");
}

}  // namespace
}  // namespace folioark::api
