// The sidecar document: which catalogue values land where, and its exact written form.

#include "core/blob/recorded_object.hpp"
#include "service/sidecar/sidecar.hpp"

#include "core/repository/metadata_fixture.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace folioark::service::sidecar {
namespace {

using repository::book_metadata::BookMetadataRow;
using repository::testing::run;

// Compares the whole text, so member order, indentation and number form are all fixed by it.
// Changing any of them changes the files written for each book.
TEST(SidecarWrite, FullDocumentLayout) {
    BookMetadataRow row;
    row.title = "The Keeper";
    row.subtitle = "";  // present though empty: only the title is tested for emptiness
    row.page_count = 320;
    row.series_name = "Coastal Lights";
    row.series_number = 2.0;
    row.series_total = 5;
    row.goodreads_id = "12345678";
    row.amazon_rating = 4.4;
    row.amazon_review_count = 1520;
    // A rating without a review count is written with its average alone, as hardcover and
    // lubimyczytac show below.
    row.hardcover_rating = 4.0;
    row.lubimyczytac_rating = 7.6;
    // Presence decides, not the value: false is written, while a member left unset is not.
    row.abridged = false;
    // Of the four lists after the row, the first comes out as authors and the third as tags. The
    // two empty ones leave no member at all, not an empty array.
    SidecarFile file{"1.0", "2025-03-14T09:26:53.589+00:00", "folioark",
                     build_sidecar_metadata(row, {"Ann \"A\" Lee"}, {}, {"islands"}, {}), SidecarCoverInfo{"external", "34.cover.jpg"}};
    // Fractional values keep their point even when whole (2.0 and 4.0), while counts are written
    // without one (5 and 320). Quotes inside a name are escaped.
    EXPECT_EQ(file.serialize(),
              "{\n"
              "  \"version\": \"1.0\",\n"
              "  \"generatedAt\": \"2025-03-14T09:26:53.589+00:00\",\n"
              "  \"generatedBy\": \"folioark\",\n"
              "  \"metadata\": {\n"
              "    \"title\": \"The Keeper\",\n"
              "    \"subtitle\": \"\",\n"
              "    \"authors\": [\n"
              "      \"Ann \\\"A\\\" Lee\"\n"
              "    ],\n"
              "    \"pageCount\": 320,\n"
              "    \"tags\": [\n"
              "      \"islands\"\n"
              "    ],\n"
              "    \"series\": {\n"
              "      \"name\": \"Coastal Lights\",\n"
              "      \"number\": 2.0,\n"
              "      \"total\": 5\n"
              "    },\n"
              "    \"identifiers\": {\n"
              "      \"goodreadsId\": \"12345678\"\n"
              "    },\n"
              "    \"ratings\": {\n"
              "      \"amazon\": {\n"
              "        \"average\": 4.4,\n"
              "        \"count\": 1520\n"
              "      },\n"
              "      \"hardcover\": {\n"
              "        \"average\": 4.0\n"
              "      },\n"
              "      \"lubimyczytac\": {\n"
              "        \"average\": 7.6\n"
              "      }\n"
              "    },\n"
              "    \"abridged\": false\n"
              "  },\n"
              "  \"cover\": {\n"
              "    \"source\": \"external\",\n"
              "    \"path\": \"34.cover.jpg\"\n"
              "  }\n"
              "}");
    // The compact form has the same members in the same order without spaces or line breaks. The
    // first 40 characters end inside the time.
    EXPECT_EQ(file.serialize_compact().substr(0, 40), "{\"version\":\"1.0\",\"generatedAt\":\"2025-03-");
}

TEST(SidecarRead, WrittenDocumentReadsBackAndWritesTheSame) {
    BookMetadataRow row;
    row.title = "The Keeper";
    row.series_number = 2.0;
    row.page_count = 320;
    row.amazon_rating = 4.4;
    row.amazon_review_count = 1520;
    row.ranobedb_rating = 8.1;
    row.abridged = true;
    SidecarFile file{"1.0", "2025-03-14T09:26:53+00:00", "folioark",
                     build_sidecar_metadata(row, {"Ada", "Ben"}, {"Fiction"}, {}, {"calm"}),
                     SidecarCoverInfo{"external", "34.cover.jpg"}};
    const auto back = SidecarFile::parse(file.serialize());
    // Comparing the two texts covers each written member at once, without a comparison for the
    // structs. The time is carried as text, so its form survives as well.
    EXPECT_EQ(back.serialize(), file.serialize());
    EXPECT_EQ(back.metadata.series->number, 2.0);
    EXPECT_EQ(back.metadata.ratings->amazon->count, 1520);
}

TEST(SidecarRead, LenientWhereWritersMayDifferStrictWhereTypesDo) {
    // Ends where the metadata value begins, so a case adds that value and then one more brace to
    // close the document: {"title":"a","title":"b"} and a final }.
    const std::string head = R"({"version":"2.0","generatedAt":"x","generatedBy":"other","metadata":)";
    // Members of other writers are skipped at every level; null reads as absent; 4 is 4.0.
    const auto read = SidecarFile::parse(
        head + R"({"title":null,"douban":{"a":[1,{"b":2}]},"ratings":{"lubimyczytac":{"average":7,"count":3},)"
               R"("douban":{"average":1}},"series":{"number":4}},"extra":true}  )" "\n\n");
    EXPECT_FALSE(read.metadata.title);
    // The 7 in the text has no point and still reads as a fractional number. The other way round
    // is refused below, where 320.0 is given for an integer.
    EXPECT_EQ(read.metadata.ratings->lubimyczytac->average, 7.0);
    EXPECT_EQ(read.metadata.series->number, 4.0);
    // The version is kept as read and not compared with the one this code writes, so a document
    // marked 2.0 is accepted.
    EXPECT_EQ(read.version, "2.0");

    struct Case {
        const char* why;
        std::string text;
        const char* message_start;
    };
    // Refusals depend on the type and not only the value: 320.0 equals a whole number but is no
    // integer, and 4294967296 is 2 to the 32nd, past the i32 maximum of 2147483647. Null counts as
    // absent for an optional member and is an error for a required one. Blanks may follow the
    // document, a second value may not.
    const Case cases[] = {
        {"missing header member", R"({"generatedAt":"x","generatedBy":"y","metadata":{}})", "missing field `version`"},
        {"repeated known key", head + R"({"title":"a","title":"b"}})", "duplicate field `title`"},
        {"integer with a fraction", head + R"({"pageCount":320.0}})", "invalid type: floating point `320.0`, expected i32"},
        {"integer out of range", head + R"({"pageCount":4294967296}})", "invalid value: integer `4294967296`, expected i32"},
        {"rating without average", head + R"({"ratings":{"amazon":{"count":3}}}})", "missing field `average`"},
        {"list of numbers", head + R"({"tags":[1]}})", "invalid type: integer `1`, expected a string"},
        {"required member null", R"({"version":null,"generatedAt":"x","generatedBy":"y","metadata":{}})",
         "invalid type: null, expected a string"},
        {"second value after the document", head + "{}} {}", "trailing characters"},
        {"short array form", R"(["1.0","x","y"])", "invalid length 3, expected struct SidecarFile with 5 elements"},
    };
    for (const auto& c : cases) {
        try {
            SidecarFile::parse(c.text);
            ADD_FAILURE() << c.why << ": accepted";
        } catch (const SidecarError& e) {
            const std::string what = e.what();
            EXPECT_EQ(e.kind(), SidecarError::Kind::Json) << c.why;
            EXPECT_EQ(what.rfind(std::string("JSON parse error: ") + c.message_start, 0), 0u) << c.why << ": " << what;
            EXPECT_NE(what.find(" at line 1 column "), std::string::npos) << c.why << ": " << what;
        }
    }
}

TEST(SidecarWrite, AbsentValuesAreLeftOut) {
    struct Case {
        const char* name;
        BookMetadataRow row;
        const char* metadata;
    };
    BookMetadataRow empty;
    BookMetadataRow total_only;
    total_only.series_total = 3;
    BookMetadataRow count_without_rating;
    // A count is written only beside its rating. Without one the provider gets no entry, and with
    // no entries the ratings member goes too.
    count_without_rating.goodreads_review_count = 10;
    BookMetadataRow douban_only;
    douban_only.douban_rating = 8.0;
    BookMetadataRow control;
    control.title = "a\x01\tb/é";
    const Case cases[] = {
        {"empty title and nothing else", empty, "{}"},
        {"series total alone", total_only, "{\"series\":{\"total\":3}}"},
        {"a review count without its rating", count_without_rating, "{}"},
        {"douban is not exported", douban_only, "{}"},
        {"only control characters escaped", control, "{\"title\":\"a\\u0001\\tb/é\"}"},
    };
    for (const Case& c : cases) {
        SidecarFile file{"1.0", "t", "folioark", build_sidecar_metadata(c.row, {}, {}, {}, {}), std::nullopt};
        const std::string text = file.serialize_compact();
        // 11 is the length of "metadata": with its quotes and colon. With no cover the metadata is
        // the last member, so dropping the final character, the document's own closing brace,
        // leaves just its value: {"version":...,"metadata":{}} gives {}.
        const auto start = text.find("\"metadata\":") + 11;
        EXPECT_EQ(text.substr(start, text.size() - start - 1), c.metadata) << c.name;
    }
}

TEST(SidecarHeader, VersionTimeAndKeys) {
    const SidecarFile file = new_sidecar_file({});
    EXPECT_EQ(file.version, "1.0");
    EXPECT_EQ(file.generated_by, "folioark");
    EXPECT_FALSE(file.cover);
    // The time is in UTC, written as +00:00 and not Z. The fraction may be missing or have 3, 6 or
    // 9 digits, so the test does not depend on the clock's resolution.
    EXPECT_TRUE(std::regex_match(file.generated_at,
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)")))
        << file.generated_at;
    // The book's id names the folder and the file's id starts the name, so two files of one book
    // get separate sidecars.
    EXPECT_EQ(sidecar_object_key(12, 34), "sidecars/12/34.metadata.json");
    EXPECT_EQ(sidecar_cover_key(12, 34), "sidecars/12/34.cover.jpg");
}

// Joins gtest's fixture with the catalogue fixture, whose members are built anew for each test.
class SidecarBuild : public ::testing::Test, public repository::testing::MetadataFixture {};

TEST_F(SidecarBuild, WritesThePrimaryFilesSidecarWithSortedAuthors) {
    const auto id = add_book("Night");
    // The file with is_book 0 goes in first, so taking the book's first row would give a.epub and
    // fail. Only b.epub counts as a book file.
    write("INSERT INTO book_file (book_id, file_name, file_sub_path, book_type, is_book) VALUES (" + std::to_string(id) +
          ", 'a.epub', '', 'EPUB', 0)");
    write("INSERT INTO book_file (book_id, file_name, file_sub_path, book_type, is_book) VALUES (" + std::to_string(id) +
          ", 'b.epub', '', 'EPUB', 1)");
    // Inserted in the opposite of the expected order, so the sidecar cannot pass by keeping
    // insertion order. The mapping below relies on the author table being empty before this, which
    // gives the two the ids 1 and 2.
    write("INSERT INTO author (name) VALUES ('beta'), ('Alpha')");
    write("INSERT INTO book_metadata_author_mapping (book_id, author_id) VALUES (" + std::to_string(id) + ", 1), (" +
          std::to_string(id) + ", 2)");
    const auto primary = run(db.read([&](db::Connection& c) { return primary_book_file(c, id); }));
    EXPECT_EQ(primary.file_name, "b.epub");
    auto store = blob::open_local_store(dir.path() / "store", dir.path() / "cache", {});
    run(write_book_sidecar(db, *store, id, primary.id));
    // A missing object becomes an empty text, which fails the next check and prints the empty
    // body.
    const std::string body = run(folioark::core::blob::read_recorded(db, *store, sidecar_object_key(id, primary.id))).value_or("");
    EXPECT_NE(body.find("\"authors\": [\n      \"Alpha\",\n      \"beta\"\n    ]"), std::string::npos) << body;
    EXPECT_EQ(body.find("\"cover\""), std::string::npos);

    const auto lone = add_book("No files");
    try {
        run(db.read([&](db::Connection& c) { return primary_book_file(c, lone); }));
        ADD_FAILURE();
    } catch (const ApiError& e) {
        // A book without files is an error that names the book, not an empty row.
        EXPECT_EQ(e.payload(), "No file found for book " + std::to_string(lone));
    }
}

}  // namespace
}  // namespace folioark::service::sidecar
