// The metadata update records as the editor's body reaches them: lenient numbers, explicit
// nulls, the array forms and their refusals, and the mapping of lock names the web client
// sends onto lock columns.

#include "api/metadata_update/records.hpp"

#include "core/repository/metadata_locks.hpp"
#include "platform/json/error.hpp"
#include "platform/json/read.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace folioark::api::metadata_update {
namespace {

using Json = nlohmann::json;

// The reader's message, or "" when the value reads.
template <class F>
std::string failure_of(F read) {
    // Only the reader's own error becomes a message. Any other exception leaves this helper and
    // fails the test, so it cannot pass for an expected refusal.
    try {
        read();
    } catch (const json::ReadError& e) {
        return e.message();
    }
    return "";
}

// Wraps the text of a metadata object in the outer record and returns the part under test. It
// throws when the reader refuses the text, so the table tests ask failure_of first and look at the
// fields only when that came back empty.
MetadataUpdatePayload payload(const std::string& metadata) {
    return MetadataUpdateWrapper::from_value(Json::parse(R"({"metadata":)" + metadata + "}")).metadata;
}

TEST(MetadataUpdateRecords, IntegerFieldsReadNumbersAndNumericTexts) {
    struct Case {
        // Raw JSON text, so the quotes matter: "312" in quotes arrives as a string and 312 as a
        // number, and the two are read by different rules.
        const char* value;
        // Compared only in rows that expect no error; in a refused row it has no effect.
        std::optional<std::int32_t> page_count;
        const char* error;
    };
    // Numbers are lenient: fractions are cut toward zero, 3.7 to 3 and -2.9 to -2, and 3000000000
    // is held at the 32-bit maximum of 2147483647. Texts are strict: after trimming they must be a
    // whole number in range, so "3.0" and "3000000000" are errors. A blank text and null both mean
    // no value.
    for (const Case& c : {
             Case{R"("312")", 312, ""},
             Case{R"("  312 ")", 312, ""},
             Case{"312", 312, ""},
             Case{R"("")", std::nullopt, ""},
             Case{R"("   ")", std::nullopt, ""},
             Case{"null", std::nullopt, ""},
             Case{"3.0", 3, ""},
             Case{"3.7", 3, ""},
             Case{"-2.9", -2, ""},
             Case{"3000000000", 2147483647, ""},
             Case{R"("+7")", 7, ""},
             Case{R"("3.0")", std::nullopt, "invalid digit found in string"},
             Case{R"("+")", std::nullopt, "invalid digit found in string"},
             Case{R"("3000000000")", std::nullopt, "number too large to fit in target type"},
             Case{R"("-3000000000")", std::nullopt, "number too small to fit in target type"},
             Case{"true", std::nullopt, "data did not match any variant of untagged enum StringOrNum"},
             Case{"[1]", std::nullopt, "data did not match any variant of untagged enum StringOrNum"},
         }) {
        const std::string body = std::string(R"({"pageCount":)") + c.value + "}";
        EXPECT_EQ(failure_of([&] { payload(body); }), c.error) << c.value;
        // An empty message means that the text was read, so reading it again for its value cannot
        // throw.
        if (!*c.error) {
            EXPECT_EQ(payload(body).page_count, c.page_count) << c.value;
        }
    }
}

TEST(MetadataUpdateRecords, DecimalFieldsReadNumbersAndFloatTexts) {
    struct Case {
        const char* value;
        std::optional<double> series_number;
        const char* error;
    };
    // The expected values have exact binary forms, so they can be compared without a tolerance.
    // Texts may use an exponent, as " 1e2 " for 100, and may leave out the digits on one side of
    // the point.
    for (const Case& c : {
             Case{R"("2.5")", 2.5, ""},
             Case{"3", 3.0, ""},
             Case{R"(" 1e2 ")", 100.0, ""},
             Case{R"("1.")", 1.0, ""},
             Case{R"(".5")", 0.5, ""},
             Case{R"("")", std::nullopt, ""},
             Case{R"("four")", std::nullopt, "invalid float literal"},
             Case{"false", std::nullopt, "data did not match any variant of untagged enum StringOrNum"},
         }) {
        const std::string body = std::string(R"({"seriesNumber":)") + c.value + "}";
        EXPECT_EQ(failure_of([&] { payload(body); }), c.error) << c.value;
        if (!*c.error) {
            EXPECT_EQ(payload(body).series_number, c.series_number) << c.value;
        }
    }
}

TEST(MetadataUpdateRecords, WrapperShapesAndRefusals) {
    struct Case {
        const char* why;
        const char* body;
        const char* error;
    };
    // Leaving clearFlags out is fine, but giving it as null is not. The array form reads its
    // elements by position, metadata first and clearFlags second: one element leaves the flags at
    // their defaults, none lacks the metadata, and a third has no field to go to.
    for (const Case& c : {
             Case{"an empty metadata object is an empty update", R"({"metadata":{}})", ""},
             Case{"metadata is required", R"({})", "missing field `metadata`"},
             Case{"a null metadata is refused", R"({"metadata":null})", "invalid type: null, expected struct MetadataUpdatePayload"},
             Case{"a null clearFlags is refused", R"({"metadata":{},"clearFlags":null})",
                  "invalid type: null, expected struct MetadataClearFlags"},
             Case{"a null clear flag is refused", R"({"metadata":{},"clearFlags":{"cover":null}})",
                  "invalid type: null, expected a boolean"},
             Case{"text fields take strings only", R"({"metadata":{"isbn13":9781234567897}})",
                  "invalid type: integer `9781234567897`, expected a string"},
             Case{"a lock flag given as a string is refused", R"({"metadata":{"titleLocked":"true"}})",
                  "invalid type: string \"true\", expected a boolean"},
             Case{"a list with a number is refused", R"({"metadata":{"authors":["A",1]}})",
                  "invalid type: integer `1`, expected a string"},
             Case{"the array form with one element", R"([{"title":"T"}])", ""},
             Case{"an empty array is too short", R"([])",
                  "invalid length 0, expected struct MetadataUpdateWrapper with 2 elements"},
             Case{"three elements are too many", R"([{},{},{}])", "invalid length 3, expected fewer elements in array"},
             Case{"a creator pair of one name", R"({"metadata":{"comicMetadata":{"creators":[["Ann"]]}}})",
                  "invalid length 1, expected a tuple of size 2"},
             Case{"a creator as an object", R"({"metadata":{"comicMetadata":{"creators":[{"name":"A","role":"B"}]}}})",
                  "invalid type: map, expected a tuple of size 2"},
         }) {
        // The bodies are all well-formed JSON, so an error here comes from reading the record and
        // not from parsing the text.
        EXPECT_EQ(failure_of([&] { MetadataUpdateWrapper::from_value(Json::parse(c.body)); }), c.error) << c.why;
    }
}

TEST(MetadataUpdateRecords, NullsUnknownKeysAndListsAsSent) {
    // Within the metadata a null is accepted, even for a lock such as titleLocked, whereas the
    // clear flags refuse it.
    const auto w = MetadataUpdateWrapper::from_value(Json::parse(
        R"({"metadata":{"title":"","subtitle":null,"series_name":"x","allMetadataLocked":true,"authors":[],
            "titleLocked":null,"comicMetadata":{"volume_number":3,"creators":[["Ann","PENCILLER"]]}},
           "clearFlags":{"cover":true}})"));
    // An empty title is kept as a given value, unlike the null subtitle below, which reads as not
    // given.
    EXPECT_EQ(w.metadata.title, std::optional<std::string>(""));
    EXPECT_FALSE(w.metadata.subtitle);
    EXPECT_FALSE(w.metadata.series_name) << "snake-case keys are unknown";
    EXPECT_FALSE(w.metadata.all_fields_locked) << "only allFieldsLocked switches every lock";
    // The pointer-like access below needs a value, so the test stops here if the list was dropped.
    ASSERT_TRUE(w.metadata.authors);
    EXPECT_TRUE(w.metadata.authors->empty()) << "an empty list is a given list";
    EXPECT_FALSE(w.metadata.title_locked);
    ASSERT_TRUE(w.metadata.comic_metadata);
    // The nested comic record ignores snake-case keys as well: the 3 sent as volume_number is lost
    // without an error.
    EXPECT_FALSE(w.metadata.comic_metadata->volume_number);
    ASSERT_TRUE(w.metadata.comic_metadata->creators);
    EXPECT_EQ(w.metadata.comic_metadata->creators->front(), (std::pair<std::string, std::string>{"Ann", "PENCILLER"}));
    EXPECT_TRUE(w.clear_flags.cover);
    EXPECT_FALSE(w.clear_flags.title);
}

TEST(MetadataUpdateRecords, BulkRequestJoinsClearFlagsAndRefusesRepeats) {
    auto read = [](const std::string& text) { return json::read_json<BulkMetadataUpdateRequest>(text); };
    // Two steps: the request is read as sent, then turned into the payload and the clear flags.
    // The publisher flag is true in the nested object and false at the top level, and tags are set
    // at the top level only, so the result shows that the two sources are joined with "or" and
    // that neither overrides the other.
    const auto update = bulk_update_from_request(read(
        R"({"bookIds":[1],"clearFlags":{"publisher":true},"clearPublisher":false,"clearTags":true,"genres":["G"],
            "seriesNumber":"4.5","seriesTotal":3.9,"ageRating":" 16 "})"));
    EXPECT_TRUE(update.clear_flags.publisher) << "a flag set in either place is set";
    EXPECT_TRUE(update.clear_flags.tags);
    // "genres" is a second name for the categories field. That is why a request giving both names
    // is refused below as a duplicate, even with two empty lists.
    EXPECT_EQ(update.payload.categories, std::optional<std::vector<std::string>>({"G"}));
    EXPECT_EQ(update.payload.series_number, 4.5);
    // A total of 3.9 loses its fraction as the integer fields above do, while the series number
    // keeps its 4.5.
    EXPECT_EQ(update.payload.series_total, 3);
    EXPECT_EQ(update.payload.age_rating, 16);
    EXPECT_FALSE(update.payload.title_locked) << "a bulk edit never changes a lock";

    struct Case {
        const char* body;
        // Only a part of the message, unlike the full texts compared in the tests above.
        const char* error_part;
    };
    for (const Case& c : {
             Case{R"({"bookIds":[1],"categories":[],"genres":[]})", "duplicate field `categories`"},
             Case{R"({"authors":[]})", "missing field `bookIds`"},
             Case{R"({"bookIds":[1],"seriesNumber":"four"})", "invalid float literal"},
             Case{R"({"bookIds":[1],"ageRating":"3000000000"})", "number too large to fit in target type"},
             Case{R"({"bookIds":[1],"ageRating":true})", "data did not match any variant of untagged enum V"},
             Case{R"({"bookIds":[1],"clearFlags":null})", "invalid type: null"},
         }) {
        EXPECT_NE(failure_of([&] { read(c.body); }).find(c.error_part), std::string::npos) << c.body;
    }
}

TEST(MetadataUpdateRecords, LockNamesMapOntoLockColumnsOnly) {
    struct Case {
        const char* field;
        const char* column;
    };
    // Camel case becomes snake case, digits are set apart and the "_locked" ending is added unless
    // the name already has it: "isbn13Locked" and "isbn_13" both give isbn_13_locked.
    // "thumbnailUrl" is a special case that shares the cover's lock. An empty name still yields
    // "_locked", so getting a result does not mean that the column exists.
    for (const Case& c : {
             Case{"title", "title_locked"},
             Case{"titleLocked", "title_locked"},
             Case{"title_locked", "title_locked"},
             Case{"seriesName", "series_name_locked"},
             Case{"isbn13", "isbn_13_locked"},
             Case{"isbn13Locked", "isbn_13_locked"},
             Case{"isbn_13", "isbn_13_locked"},
             Case{"thumbnailUrl", "cover_locked"},
             Case{"cover", "cover_locked"},
             Case{"", "_locked"},
         }) {
        EXPECT_EQ(lock_column_for_field(c.field), c.column) << c.field;
    }
    // Hostile names never map onto a lock column, so they reach no statement.
    for (const char* hostile : {"title_locked = 1 --", "title\"; DROP TABLE book; --", "%", "'", "titleLocked\n"}) {
        // The mapping returns a text even for nonsense, so is_lock_column is the check that
        // decides. Callers must ask it before they put the name into a statement.
        EXPECT_FALSE(core::repository::book_metadata::is_lock_column(lock_column_for_field(hostile))) << hostile;
    }
    // Only the word "lock", in any mix of case, locks. The other texts tried here, even "locked",
    // "true" and the empty one, count as unlocking and raise no error.
    EXPECT_TRUE(action_locks("lock"));
    EXPECT_TRUE(action_locks("LoCk"));
    for (const char* unlock : {"locked", "true", "", "UNLOCK"}) EXPECT_FALSE(action_locks(unlock)) << unlock;
}

}  // namespace
}  // namespace folioark::api::metadata_update
