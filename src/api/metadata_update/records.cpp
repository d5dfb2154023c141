/*
 * Turns parsed JSON into the payloads of a metadata update, and turns bulk requests and lock names
 * into the forms the update works with. Constant tables pair each key with a small typed reader,
 * and read_fields walks a value against such a table, for the book and for its nested comic part
 * alike. MetadataUpdateWrapper::from_value is the entry point for a whole body and adds the clear
 * flags. Reading stops at the first mismatch with a ReadError, so no half-read payload is
 * returned. The bulk conversion and the two lock helpers stand apart and do not throw a ReadError.
 */
#include "api/metadata_update/records.hpp"

#include "platform/json/error.hpp"
#include "platform/json/value_read.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cctype>

namespace folioark::api::metadata_update {

namespace {

using Json = nlohmann::json;
using json::ReadError;
using core::repository::NameList;

constexpr std::string_view kStringOrNum = "data did not match any variant of untagged enum StringOrNum";

// Being marked noreturn lets a function with a result, such as MetadataUpdateWrapper::from_value,
// end in this call without a return statement.
[[noreturn]] void mismatch(const Json& value, std::string_view expected) {
    throw ReadError(ReadError::Category::data, json::invalid_type(json::describe_value(value), expected));
}

// The shared lenient readers name their untagged choice V; these fields name it StringOrNum.
template <class F>
auto renamed_choice(F read) {
    try {
        return read();
    } catch (const ReadError& e) {
        // Only the shared untagged message is swapped. Any other error goes on through the bare
        // throw, which keeps the original exception object.
        if (e.message() == json::untagged_mismatch) throw ReadError(ReadError::Category::data, std::string(kStringOrNum));
        throw;
    }
}

// Null empties the optional, so in a fresh payload it ends up the same as a key left out. An empty
// text is kept as a value.
void read_text(const Json& v, std::optional<std::string>& out) {
    if (v.is_null()) return out.reset();
    if (!v.is_string()) mismatch(v, "a string");
    out = v.get<std::string>();
}
// Null needs no branch in this reader or the next: string_or_num and string_or_num_decimal return
// an optional themselves.
void read_int(const Json& v, std::optional<std::int32_t>& out) { out = string_or_num(v); }
void read_decimal(const Json& v, std::optional<double>& out) { out = string_or_num_decimal(v); }
// Tests the JSON type, so 0, 1 and "true" are refused.
void read_bool(const Json& v, std::optional<bool>& out) {
    if (v.is_null()) return out.reset();
    if (!v.is_boolean()) mismatch(v, "a boolean");
    out = v.get<bool>();
}
// Collects into a local list and moves it out only once every item has passed, so a bad item
// leaves the target as it was. An empty array gives a present, empty list, which differs from
// null; a null inside the array is refused. Order and duplicates are kept.
void read_list(const Json& v, std::optional<NameList>& out) {
    if (v.is_null()) return out.reset();
    if (!v.is_array()) mismatch(v, "a sequence");
    NameList names;
    names.reserve(v.size());
    for (const auto& item : v) {
        if (!item.is_string()) mismatch(item, "a string");
        names.push_back(item.get<std::string>());
    }
    out = std::move(names);
}
// Each creator is an array of exactly two texts, such as ["A", "inker"], not the object with name
// and role that CreatorInput reads. The two texts keep their order in the pair.
void read_creators(const Json& v, std::optional<std::vector<std::pair<std::string, std::string>>>& out) {
    if (v.is_null()) return out.reset();
    if (!v.is_array()) mismatch(v, "a sequence");
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& pair : v) {
        if (!pair.is_array()) mismatch(pair, "a tuple of size 2");
        // Both length checks must come before the indexing below, since indexing a const JSON
        // array past its end is undefined. They also decide which error wins: [5] fails for its
        // length of 1, not for holding a number.
        if (pair.size() < 2) throw ReadError(ReadError::Category::data, json::invalid_length(pair.size(), "a tuple of size 2"));
        if (pair.size() > 2) throw ReadError(ReadError::Category::data, json::invalid_length(pair.size(), "fewer elements in array"));
        if (!pair[0].is_string()) mismatch(pair[0], "a string");
        if (!pair[1].is_string()) mismatch(pair[1], "a string");
        pairs.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    out = std::move(pairs);
}

// One table row. The reader is a plain function pointer, to which a lambda without captures
// converts, and this lets the tables be constexpr.
template <class R>
struct Field {
    std::string_view key;
    void (*read)(const Json&, R&);
};

// A record read key by key from an object, or position by position from an array; unknown
// keys are passed over.
template <class R, std::size_t N>
void read_fields(const Json& value, R& out, const std::array<Field<R>, N>& fields, std::string_view name) {
    if (value.is_object()) {
        // The loop follows the value's members, not the table. nlohmann::json keeps object keys
        // sorted by default, so {"title": 1, "asin": 2} fails on asin first, whatever order was
        // sent. Keys must match exactly, including letter case.
        for (auto it = value.begin(); it != value.end(); ++it) {
            for (const auto& field : fields) {
                if (field.key == it.key()) {
                    field.read(it.value(), out);
                    break;
                }
            }
        }
        return;
    }
    if (value.is_array()) {
        // Checked before anything is read, and it keeps fields[i] in range below. A shorter array
        // is fine: three items given to the comic table set issueNumber, volumeName and
        // volumeNumber and leave the rest untouched.
        if (value.size() > N) throw ReadError(ReadError::Category::data, json::invalid_length(value.size(), "fewer elements in array"));
        for (std::size_t i = 0; i < value.size(); ++i) fields[i].read(value[i], out);
        return;
    }
    // Null ends here too, so a caller that allows null must handle it before calling.
    mismatch(value, json::struct_word(name));
}

using P = MetadataUpdatePayload;
using C = ComicMetadataUpdatePayload;

// The reader takes a reference to an optional of one exact type, so pairing a key with the wrong
// kind of reader, say read_int with a decimal member, does not compile.
#define FOLIOARK_FIELD(R, reader, key, member) \
    Field<R> { key, [](const Json& v, R& r) { reader(v, r.member); } }

// Declaration order: the array form reads these positions.
constexpr std::array<Field<P>, 93> payload_fields{{
    FOLIOARK_FIELD(P, read_text, "title", title),
    FOLIOARK_FIELD(P, read_text, "subtitle", subtitle),
    FOLIOARK_FIELD(P, read_text, "publisher", publisher),
    FOLIOARK_FIELD(P, read_text, "publishedDate", published_date),
    FOLIOARK_FIELD(P, read_text, "description", description),
    FOLIOARK_FIELD(P, read_text, "isbn13", isbn_13),
    FOLIOARK_FIELD(P, read_text, "isbn10", isbn_10),
    FOLIOARK_FIELD(P, read_int, "pageCount", page_count),
    FOLIOARK_FIELD(P, read_text, "language", language),
    FOLIOARK_FIELD(P, read_decimal, "rating", rating),
    FOLIOARK_FIELD(P, read_text, "seriesName", series_name),
    FOLIOARK_FIELD(P, read_decimal, "seriesNumber", series_number),
    FOLIOARK_FIELD(P, read_int, "seriesTotal", series_total),
    FOLIOARK_FIELD(P, read_text, "asin", asin),
    FOLIOARK_FIELD(P, read_text, "narrator", narrator),
    FOLIOARK_FIELD(P, read_bool, "abridged", abridged),
    FOLIOARK_FIELD(P, read_int, "ageRating", age_rating),
    FOLIOARK_FIELD(P, read_text, "contentRating", content_rating),
    FOLIOARK_FIELD(P, read_text, "goodreadsId", goodreads_id),
    FOLIOARK_FIELD(P, read_text, "hardcoverId", hardcover_id),
    FOLIOARK_FIELD(P, read_text, "hardcoverBookId", hardcover_book_id),
    FOLIOARK_FIELD(P, read_text, "googleId", google_id),
    FOLIOARK_FIELD(P, read_text, "comicvineId", comicvine_id),
    FOLIOARK_FIELD(P, read_text, "lubimyczytacId", lubimyczytac_id),
    FOLIOARK_FIELD(P, read_text, "ranobedbId", ranobedb_id),
    FOLIOARK_FIELD(P, read_text, "audibleId", audible_id),
    FOLIOARK_FIELD(P, read_text, "doubanId", douban_id),
    FOLIOARK_FIELD(P, read_decimal, "amazonRating", amazon_rating),
    FOLIOARK_FIELD(P, read_int, "amazonReviewCount", amazon_review_count),
    FOLIOARK_FIELD(P, read_decimal, "goodreadsRating", goodreads_rating),
    FOLIOARK_FIELD(P, read_int, "goodreadsReviewCount", goodreads_review_count),
    FOLIOARK_FIELD(P, read_decimal, "hardcoverRating", hardcover_rating),
    FOLIOARK_FIELD(P, read_int, "hardcoverReviewCount", hardcover_review_count),
    FOLIOARK_FIELD(P, read_decimal, "lubimyczytacRating", lubimyczytac_rating),
    FOLIOARK_FIELD(P, read_decimal, "ranobedbRating", ranobedb_rating),
    FOLIOARK_FIELD(P, read_decimal, "audibleRating", audible_rating),
    FOLIOARK_FIELD(P, read_int, "audibleReviewCount", audible_review_count),
    FOLIOARK_FIELD(P, read_decimal, "doubanRating", douban_rating),
    FOLIOARK_FIELD(P, read_int, "doubanReviewCount", douban_review_count),
    FOLIOARK_FIELD(P, read_text, "thumbnailUrl", thumbnail_url),
    FOLIOARK_FIELD(P, read_bool, "allFieldsLocked", all_fields_locked),
    Field<P>{"comicMetadata",
             [](const Json& v, P& p) {
                 // Null is caught here because comic_payload_from_value would refuse it. An empty
                 // object, by contrast, gives a comic part that is present but has nothing set.
                 if (v.is_null()) return p.comic_metadata.reset();
                 p.comic_metadata = comic_payload_from_value(v);
             }},
    FOLIOARK_FIELD(P, read_list, "authors", authors),
    FOLIOARK_FIELD(P, read_list, "categories", categories),
    FOLIOARK_FIELD(P, read_list, "moods", moods),
    FOLIOARK_FIELD(P, read_list, "tags", tags),
#define FOLIOARK_LOCK_FIELD(lock, camel) FOLIOARK_FIELD(P, read_bool, #camel, lock),
    FOLIOARK_BOOK_METADATA_LOCKS(FOLIOARK_LOCK_FIELD)
#undef FOLIOARK_LOCK_FIELD
}};

// The lists come before the locks here, so position 14 is characters, while in
// ComicMetadataUpdateRequest it is issueNumberLocked; the two array forms are not interchangeable.
// Keep the array size equal to the number of rows: a size too small does not compile, but one too
// large adds rows with an empty key and a null reader.
constexpr std::array<Field<C>, 48> comic_fields{{
    FOLIOARK_FIELD(C, read_text, "issueNumber", issue_number),
    FOLIOARK_FIELD(C, read_text, "volumeName", volume_name),
    FOLIOARK_FIELD(C, read_int, "volumeNumber", volume_number),
    FOLIOARK_FIELD(C, read_text, "storyArc", story_arc),
    FOLIOARK_FIELD(C, read_int, "storyArcNumber", story_arc_number),
    FOLIOARK_FIELD(C, read_text, "alternateSeries", alternate_series),
    FOLIOARK_FIELD(C, read_text, "alternateIssue", alternate_issue),
    FOLIOARK_FIELD(C, read_text, "imprint", imprint),
    FOLIOARK_FIELD(C, read_text, "format", format),
    FOLIOARK_FIELD(C, read_bool, "blackAndWhite", black_and_white),
    FOLIOARK_FIELD(C, read_bool, "manga", manga),
    FOLIOARK_FIELD(C, read_text, "readingDirection", reading_direction),
    FOLIOARK_FIELD(C, read_text, "webLink", web_link),
    FOLIOARK_FIELD(C, read_text, "notes", notes),
    FOLIOARK_FIELD(C, read_list, "characters", characters),
    FOLIOARK_FIELD(C, read_list, "teams", teams),
    FOLIOARK_FIELD(C, read_list, "locations", locations),
    FOLIOARK_FIELD(C, read_creators, "creators", creators),
    FOLIOARK_FIELD(C, read_list, "pencillers", pencillers),
    FOLIOARK_FIELD(C, read_list, "inkers", inkers),
    FOLIOARK_FIELD(C, read_list, "colorists", colorists),
    FOLIOARK_FIELD(C, read_list, "letterers", letterers),
    FOLIOARK_FIELD(C, read_list, "coverArtists", cover_artists),
    FOLIOARK_FIELD(C, read_list, "editors", editors),
#define FOLIOARK_COMIC_LOCK_FIELD(lock, camel) FOLIOARK_FIELD(C, read_bool, #camel, lock),
    FOLIOARK_COMIC_METADATA_LOCKS(FOLIOARK_COMIC_LOCK_FIELD)
#undef FOLIOARK_COMIC_LOCK_FIELD
}};

#undef FOLIOARK_FIELD

}  // namespace

std::optional<std::int32_t> string_or_num(const Json& value) {
    return renamed_choice([&] { return json::lenient_i32_from(value); });
}

std::optional<double> string_or_num_decimal(const Json& value) {
    return renamed_choice([&] { return json::number_or_text_from(value); });
}

// Starts from a default payload, so whatever the value leaves out keeps its default.
MetadataUpdatePayload payload_from_value(const Json& value) {
    MetadataUpdatePayload out;
    read_fields(value, out, payload_fields, "MetadataUpdatePayload");
    return out;
}

ComicMetadataUpdatePayload comic_payload_from_value(const Json& value) {
    ComicMetadataUpdatePayload out;
    read_fields(value, out, comic_fields, "ComicMetadataUpdatePayload");
    return out;
}

MetadataClearFlags clear_flags_from_value(const Json& value) {
    // Reads the derived record, then returns only its base part. Nothing is lost, as
    // ClearFlagsRecord adds no data members; one added there would be dropped here.
    return json::read_value<ClearFlagsRecord>(value);
}

MetadataUpdateWrapper MetadataUpdateWrapper::from_value(const Json& value) {
    MetadataUpdateWrapper out;
    if (value.is_object()) {
        const auto metadata = value.find("metadata");
        // A missing key gets its own error, while a metadata key holding null is found and then
        // refused by read_fields as the wrong type.
        if (metadata == value.end()) throw ReadError(ReadError::Category::data, json::missing_field("metadata"));
        out.metadata = payload_from_value(*metadata);
        // Left out, the flags keep their defaults. A key that is present is handed to the reader
        // even when it holds null.
        if (const auto clear = value.find("clearFlags"); clear != value.end()) out.clear_flags = clear_flags_from_value(*clear);
        return out;
    }
    if (value.is_array()) {
        if (value.empty()) {
            throw ReadError(ReadError::Category::data,
                            json::invalid_length(0, json::struct_array_word("MetadataUpdateWrapper", 2)));
        }
        // One item is enough, the metadata alone; a second one holds the clear flags. Three or
        // more are refused before either is read.
        if (value.size() > 2) throw ReadError(ReadError::Category::data, json::invalid_length(value.size(), "fewer elements in array"));
        out.metadata = payload_from_value(value[0]);
        if (value.size() == 2) out.clear_flags = clear_flags_from_value(value[1]);
        return out;
    }
    mismatch(value, json::struct_word("MetadataUpdateWrapper"));
}

// Fills only the fields a bulk edit can carry; the rest of the payload, its locks included, stays
// at its defaults. A value the request left out stays empty.
BulkUpdate bulk_update_from_request(const BulkMetadataUpdateRequest& r) {
    BulkUpdate out;
    auto& p = out.payload;
    p.publisher = r.publisher;
    p.language = r.language;
    p.series_name = r.series_name;
    p.series_number = r.series_number;
    p.series_total = r.series_total;
    p.published_date = r.published_date;
    p.age_rating = r.age_rating;
    p.content_rating = r.content_rating;
    p.authors = r.authors;
    p.categories = r.categories;
    p.moods = r.moods;
    p.tags = r.tags;
    // Copies just the base part of the request's flags. The joining below then works on that copy
    // and leaves the request unchanged.
    out.clear_flags = static_cast<const MetadataClearFlags&>(r.clear_flags);
    auto& c = out.clear_flags;
    // A flag set in either place is set.
    c.authors = c.authors || r.clear_authors;
    // With clearFlags.publisher true and clearPublisher left out, true || false gives true, so a
    // false in one place cannot cancel a true in the other. A field may also carry both a new
    // value and a clear flag; neither is dropped here.
    c.publisher = c.publisher || r.clear_publisher;
    c.language = c.language || r.clear_language;
    c.series_name = c.series_name || r.clear_series_name;
    c.series_number = c.series_number || r.clear_series_number;
    c.series_total = c.series_total || r.clear_series_total;
    c.published_date = c.published_date || r.clear_published_date;
    c.categories = c.categories || r.clear_categories;
    c.moods = c.moods || r.clear_moods;
    c.tags = c.tags || r.clear_tags;
    c.age_rating = c.age_rating || r.clear_age_rating;
    c.content_rating = c.content_rating || r.clear_content_rating;
    out.merge_authors = r.merge_authors;
    out.merge_categories = r.merge_categories;
    out.merge_moods = r.merge_moods;
    out.merge_tags = r.merge_tags;
    return out;
}

std::string lock_column_for_field(std::string_view field) {
    // The general rule below splits only at capitals and would turn "isbn13Locked" into
    // "isbn13_locked", so these names, and the cover's, which share no stem with their column, are
    // answered first.
    if (field == "isbn13" || field == "isbn13Locked") return "isbn_13_locked";
    if (field == "isbn10" || field == "isbn10Locked") return "isbn_10_locked";
    if (field == "thumbnail" || field == "thumbnailUrl" || field == "thumbnailLocked" || field == "thumbnailUrlLocked") {
        return "cover_locked";
    }
    std::string snake;
    for (std::size_t i = 0; i < field.size(); ++i) {
        const unsigned char ch = static_cast<unsigned char>(field[i]);
        if (ch >= 'A' && ch <= 'Z') {
            // Every capital but a leading one gets an underscore: "seriesName" becomes
            // "series_name" and "Title" becomes "title".
            if (i != 0) snake += '_';
            snake += static_cast<char>(ch - 'A' + 'a');
        } else {
            // Non-ASCII bytes pass unchanged: no lock column holds them, so such a name is
            // dropped by the column check whatever its letter case.
            snake += static_cast<char>(ch);
        }
    }
    // "titleLocked" is already "title_locked" by now and must not get a second suffix, while
    // "title" still needs one. An empty name comes out as "_locked".
    if (snake.size() > 6 && snake.ends_with("_locked")) return snake;
    return snake + "_locked";
}

bool action_locks(std::string_view action) {
    // The exact length keeps the indexing below in range, and it means that "locked" or "lock"
    // with a trailing space counts as unlocking.
    if (action.size() != 4) return false;
    for (std::size_t i = 0; i < 4; ++i) {
        // The cast matters: std::tolower is undefined for a negative char, which a non-ASCII byte
        // can be.
        if (std::tolower(static_cast<unsigned char>(action[i])) != "lock"[i]) return false;
    }
    return true;
}

}  // namespace folioark::api::metadata_update
