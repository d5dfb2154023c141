/*
 * Turns a candidate record into compact JSON by appending to one string buffer. Each JSON object
 * is held by a small scoped writer whose constructor and destructor emit the braces, while its
 * methods emit comma, key and value. Nested review, comic, audiobook and creator objects go into
 * the same buffer, so an inner writer has to end before its parent writes again. Members come out
 * in the order of the calls, and an absent optional leaves neither key nor comma behind.
 */
#include "metadata/candidate_json.hpp"

#include "platform/json/text_util.hpp"
#include "platform/json/writer.hpp"

#include <cmath>

namespace folioark::metadata {

namespace {

// The enum's numeric value is the index into the text table, so the order of the texts must match
// the order of the enumerators.
std::string_view provider_name(MetadataProvider provider) {
    return json_enum_texts(provider)[static_cast<std::size_t>(provider)];
}

// Members of one object: each present value written after a comma unless it is the first.
class Object {
public:
    explicit Object(std::string& out) : out_(out) { out_ += '{'; }
    ~Object() { out_ += '}'; }
    // A copy would append a second closing brace to the same buffer when it is destroyed.
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    // Writes the comma, if needed, and the quoted name with its colon, then hands back the buffer.
    // The caller must append exactly one value straight away, or the JSON breaks. The name goes in
    // unescaped, so it has to be plain text without quotes or backslashes.
    std::string& key(std::string_view name) {
        if (!first_) out_ += ',';
        first_ = false;
        out_ += '"';
        out_ += name;
        out_ += "\":";
        return out_;
    }
    // Presence decides, not content: an optional that holds an empty string is still written.
    void text(std::string_view name, const std::optional<std::string>& value) {
        if (value) json::append_escaped(key(name), *value);
    }
    // For members that are plain strings and have no absent state; an empty one is written too.
    void text_always(std::string_view name, const std::string& value) { json::append_escaped(key(name), value); }
    template <class I>
    void integer(std::string_view name, const std::optional<I>& value) {
        if (value) key(name) += std::to_string(*value);
    }
    void number(std::string_view name, const std::optional<double>& value) {
        if (value) append_candidate_float(key(name), *value);
    }
    void boolean(std::string_view name, const std::optional<bool>& value) {
        // A present false is written out, which keeps it distinct from an unknown value.
        if (value) key(name) += *value ? "true" : "false";
    }
    void texts(std::string_view name, const std::vector<std::string>& values) {
        if (values.empty()) return;
        auto& out = key(name);
        out += '[';
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i) out += ',';
            json::append_escaped(out, values[i]);
        }
        out += ']';
    }
    // Handles the brackets and commas, while write appends one complete value per element. It
    // receives the same buffer that this object writes to.
    template <class T, class F>
    void list(std::string_view name, const std::vector<T>& values, F write) {
        if (values.empty()) return;
        auto& out = key(name);
        out += '[';
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i) out += ',';
            write(out, values[i]);
        }
        out += ']';
    }

private:
    std::string& out_;
    // Belongs to this object alone, so a nested object starts its own comma count.
    bool first_ = true;
};

void append_review(std::string& out, const FetchedReview& r) {
    Object o(out);
    o.text("reviewerName", r.reviewer_name);
    o.text("title", r.title);
    o.number("rating", r.rating);
    o.text("date", r.date);
    o.text("body", r.body);
    o.text("country", r.country);
    o.boolean("spoiler", r.spoiler);
    o.integer("followersCount", r.followers_count);
    o.integer("textReviewsCount", r.text_reviews_count);
    o.text("metadataProvider", r.metadata_provider);
}

void append_comic(std::string& out, const FetchedComicMetadata& c) {
    Object o(out);
    o.text("issueNumber", c.issue_number);
    o.text("volumeName", c.volume_name);
    o.integer("volumeNumber", c.volume_number);
    o.text("storyArc", c.story_arc);
    o.integer("storyArcNumber", c.story_arc_number);
    o.text("alternateSeries", c.alternate_series);
    o.text("alternateIssue", c.alternate_issue);
    o.text("imprint", c.imprint);
    o.text("format", c.format);
    o.boolean("blackAndWhite", c.black_and_white);
    o.boolean("manga", c.manga);
    o.text("readingDirection", c.reading_direction);
    o.text("webLink", c.web_link);
    o.text("notes", c.notes);
    o.texts("characters", c.characters);
    o.texts("teams", c.teams);
    o.texts("locations", c.locations);
    // The lambda's out is the buffer that list passes in. co closes its brace when the lambda
    // returns, before list adds the next comma or the closing bracket.
    o.list("creators", c.creators, [](std::string& out, const FetchedComicCreator& creator) {
        Object co(out);
        co.text_always("name", creator.name);
        co.text_always("role", creator.role);
    });
}

void append_audiobook(std::string& out, const FetchedAudiobookMetadata& a) {
    Object o(out);
    o.text("duration", a.duration);
    o.integer("durationMs", a.duration_ms);
    o.list("chapters", a.chapters, [](std::string& out, const FetchedAudiobookChapter& ch) {
        Object co(out);
        co.text_always("title", ch.title);
        // Chapter times are plain integers, so they are written even when they are 0.
        co.key("startMs") += std::to_string(ch.start_ms);
        co.key("endMs") += std::to_string(ch.end_ms);
    });
}

}  // namespace

void append_candidate_float(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // The buffer already holds earlier members, and keys such as "title" contain an "e". Searching
    // from here confines the exponent test to the number just written.
    const auto start = out.size();
    json::append_shortest(out, value);
    // The shared writer leaves a positive exponent unsigned; candidates carry the sign.
    if (const auto e = out.find('e', start); e != std::string::npos && e + 1 < out.size() && out[e + 1] != '-') {
        // Turns 1e16 into 1e+16. A number such as 1.5e-6 or 4.5 does not get here.
        out.insert(e + 1, 1, '+');
    }
}

void append_candidate_json(std::string& out, const FetchedMetadata& m) {
    Object o(out);
    o.text("title", m.title);
    o.text("subtitle", m.subtitle);
    o.text("publisher", m.publisher);
    o.text("publishedDate", m.published_date);
    o.text("description", m.description);
    o.text("language", m.language);
    o.integer("pageCount", m.page_count);
    o.text("isbn13", m.isbn13);
    o.text("isbn10", m.isbn10);
    o.text("narrator", m.narrator);
    o.boolean("abridged", m.abridged);
    o.text("seriesName", m.series_name);
    o.number("seriesNumber", m.series_number);
    o.integer("seriesTotal", m.series_total);
    o.texts("authors", m.authors);
    o.texts("categories", m.categories);
    o.texts("moods", m.moods);
    o.texts("tags", m.tags);
    // Presence is tested before key is called, because a key once written must be followed by a
    // value.
    if (m.provider) json::append_escaped(o.key("provider"), provider_name(*m.provider));
    o.text("thumbnailUrl", m.thumbnail_url);
    o.text("externalUrl", m.external_url);
    o.text("asin", m.asin);
    o.text("goodreadsId", m.goodreads_id);
    o.text("hardcoverId", m.hardcover_id);
    o.text("hardcoverBookId", m.hardcover_book_id);
    o.text("googleId", m.google_id);
    o.text("comicvineId", m.comicvine_id);
    o.text("lubimyczytacId", m.lubimyczytac_id);
    o.text("ranobedbId", m.ranobedb_id);
    o.text("audibleId", m.audible_id);
    o.text("doubanId", m.douban_id);
    o.number("amazonRating", m.amazon_rating);
    o.integer("amazonReviewCount", m.amazon_review_count);
    o.number("goodreadsRating", m.goodreads_rating);
    o.integer("goodreadsReviewCount", m.goodreads_review_count);
    o.number("hardcoverRating", m.hardcover_rating);
    o.integer("hardcoverReviewCount", m.hardcover_review_count);
    o.number("doubanRating", m.douban_rating);
    o.integer("doubanReviewCount", m.douban_review_count);
    o.number("lubimyczytacRating", m.lubimyczytac_rating);
    o.number("ranobedbRating", m.ranobedb_rating);
    o.number("audibleRating", m.audible_rating);
    o.integer("audibleReviewCount", m.audible_review_count);
    o.integer("ageRating", m.age_rating);
    o.text("contentRating", m.content_rating);
    o.list("bookReviews", m.book_reviews, append_review);
    // The key is written while the arguments are evaluated, then the object follows it. A comic
    // part that is present but has nothing filled in gives an empty object, not an omitted member.
    if (m.comic_metadata) append_comic(o.key("comicMetadata"), *m.comic_metadata);
    if (m.audiobook_metadata) append_audiobook(o.key("audiobookMetadata"), *m.audiobook_metadata);
}

std::string candidate_json(const FetchedMetadata& candidate) {
    std::string out;
    out.reserve(128);
    append_candidate_json(out, candidate);
    return out;
}

std::string candidate_json(const std::optional<FetchedMetadata>& candidate) {
    // Dereferencing selects the overload for a plain record, so this does not call itself.
    return candidate ? candidate_json(*candidate) : std::string("null");
}

}  // namespace folioark::metadata
