/*
 * Writes a metadata update as one JSON object by appending to a single string. Members supplies
 * the braces, commas and names, and its value overloads pick the written form from the optional's
 * type. payload_json writes the book's members and lets append_comic_payload_json add the nested
 * comic object to the same buffer. Since the output may be read by position, the order of the
 * calls is part of the format.
 */
#include "service/metadata_refresh/payload_json.hpp"

#include "metadata/candidate_json.hpp"
#include "platform/json/writer.hpp"

namespace folioark::service::metadata_refresh {

namespace {

using core::repository::NameList;

// Writer for one JSON object: the constructor opens it, and close must be called once after the
// last member, as no destructor does it. Two writers can share a string when the inner one is
// finished before the outer one goes on.
class Members {
public:
    explicit Members(std::string& out) : out_(out) { out_ += '{'; }
    void close() { out_ += '}'; }

    // Writes the separator and the name, then returns the buffer, to which the caller must append
    // exactly one JSON value before the next key. The name is not escaped, so it has to be free of
    // quotes, backslashes and control characters.
    std::string& key(std::string_view name) {
        if (!first_) out_ += ',';
        first_ = false;
        out_ += '"';
        out_ += name;
        out_ += "\":";
        return out_;
    }
    void value(std::string_view name, const std::optional<std::string>& v) {
        auto& out = key(name);
        if (v) json::append_escaped(out, *v);
        else out += "null";
    }
    void value(std::string_view name, const std::optional<std::int32_t>& v) {
        key(name) += v ? std::to_string(*v) : std::string("null");
    }
    void value(std::string_view name, const std::optional<double>& v) {
        auto& out = key(name);
        if (v) metadata::append_candidate_float(out, *v);
        else out += "null";
    }
    void value(std::string_view name, const std::optional<bool>& v) {
        key(name) += v ? (*v ? "true" : "false") : "null";
    }
    // Keeps absent and empty apart: no list gives null, a present list without entries gives [].
    void value(std::string_view name, const std::optional<NameList>& v) {
        auto& out = key(name);
        if (!v) {
            out += "null";
            return;
        }
        out += '[';
        for (std::size_t i = 0; i < v->size(); ++i) {
            if (i) out += ',';
            json::append_escaped(out, (*v)[i]);
        }
        out += ']';
    }

private:
    std::string& out_;
    // Belongs to this object alone, so a nested object's commas do not disturb those of the object
    // around it.
    bool first_ = true;
};

}  // namespace

// Appends to whatever the string already holds, which lets the object stand as the value of a
// member just opened by the caller.
void append_comic_payload_json(std::string& out, const core::repository::ComicMetadataUpdatePayload& c) {
    Members m(out);
// The macro turns each entry of the member list into one call, with the camel name as text. The
// type argument is not used, because overload resolution picks the writer from the member itself.
#define FOLIOARK_CM_WRITE_VALUE(member, camel, type) m.value(#camel, c.member);
    FOLIOARK_COMIC_METADATA_VALUES(FOLIOARK_CM_WRITE_VALUE)
#undef FOLIOARK_CM_WRITE_VALUE
    m.value("characters", c.characters);
    m.value("teams", c.teams);
    m.value("locations", c.locations);
    // Creators are pairs, which no value overload takes, so they are written by hand as
    // two-element arrays: a pair (Ann, writer) becomes [["Ann","writer"]]. An absent list is null,
    // as with the name lists.
    auto& creators = m.key("creators");
    if (!c.creators) {
        creators += "null";
    } else {
        creators += '[';
        for (std::size_t i = 0; i < c.creators->size(); ++i) {
            if (i) creators += ',';
            creators += '[';
            json::append_escaped(creators, (*c.creators)[i].first);
            creators += ',';
            json::append_escaped(creators, (*c.creators)[i].second);
            creators += ']';
        }
        creators += ']';
    }
    m.value("pencillers", c.pencillers);
    m.value("inkers", c.inkers);
    m.value("colorists", c.colorists);
    m.value("letterers", c.letterers);
    m.value("coverArtists", c.cover_artists);
    m.value("editors", c.editors);
#define FOLIOARK_CM_WRITE_LOCK(lock, camel) m.value(#camel, c.lock);
    FOLIOARK_COMIC_METADATA_LOCKS(FOLIOARK_CM_WRITE_LOCK)
#undef FOLIOARK_CM_WRITE_LOCK
    m.close();
}

std::string payload_json(const core::repository::MetadataUpdatePayload& p) {
    std::string out;
    // Only a starting capacity; the string grows past it as needed.
    out.reserve(128);
    Members m(out);
    m.value("title", p.title);
    m.value("subtitle", p.subtitle);
    m.value("publisher", p.publisher);
    m.value("publishedDate", p.published_date);
    m.value("description", p.description);
    m.value("isbn13", p.isbn_13);
    m.value("isbn10", p.isbn_10);
    m.value("pageCount", p.page_count);
    m.value("language", p.language);
    m.value("rating", p.rating);
    m.value("seriesName", p.series_name);
    m.value("seriesNumber", p.series_number);
    m.value("seriesTotal", p.series_total);
    m.value("asin", p.asin);
    m.value("narrator", p.narrator);
    m.value("abridged", p.abridged);
    m.value("ageRating", p.age_rating);
    m.value("contentRating", p.content_rating);
    m.value("goodreadsId", p.goodreads_id);
    m.value("hardcoverId", p.hardcover_id);
    m.value("hardcoverBookId", p.hardcover_book_id);
    m.value("googleId", p.google_id);
    m.value("comicvineId", p.comicvine_id);
    m.value("lubimyczytacId", p.lubimyczytac_id);
    m.value("ranobedbId", p.ranobedb_id);
    m.value("audibleId", p.audible_id);
    m.value("doubanId", p.douban_id);
    m.value("amazonRating", p.amazon_rating);
    m.value("amazonReviewCount", p.amazon_review_count);
    m.value("goodreadsRating", p.goodreads_rating);
    m.value("goodreadsReviewCount", p.goodreads_review_count);
    m.value("hardcoverRating", p.hardcover_rating);
    m.value("hardcoverReviewCount", p.hardcover_review_count);
    m.value("lubimyczytacRating", p.lubimyczytac_rating);
    m.value("ranobedbRating", p.ranobedb_rating);
    m.value("audibleRating", p.audible_rating);
    m.value("audibleReviewCount", p.audible_review_count);
    m.value("doubanRating", p.douban_rating);
    m.value("doubanReviewCount", p.douban_review_count);
    m.value("thumbnailUrl", p.thumbnail_url);
    m.value("allFieldsLocked", p.all_fields_locked);
    // The key must be written first, since the comic object is appended right behind its colon.
    auto& comic = m.key("comicMetadata");
    if (p.comic_metadata) append_comic_payload_json(comic, *p.comic_metadata);
    else comic += "null";
    m.value("authors", p.authors);
    m.value("categories", p.categories);
    m.value("moods", p.moods);
    m.value("tags", p.tags);
// The lock members come from the shared lock list, so an entry added there is written here without
// a further edit.
#define FOLIOARK_BM_WRITE_LOCK(lock, camel) m.value(#camel, p.lock);
    FOLIOARK_BOOK_METADATA_LOCKS(FOLIOARK_BM_WRITE_LOCK)
#undef FOLIOARK_BM_WRITE_LOCK
    m.close();
    return out;
}

}  // namespace folioark::service::metadata_refresh
