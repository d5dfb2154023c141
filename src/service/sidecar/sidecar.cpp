/*
 * Turns a book's catalogue rows into a JSON document and puts it in the object store.
 * write_book_sidecar drives the path: it takes a share on the book, reads the rows, folds them
 * into a SidecarFile, probes for a cover copy and stores the serialized bytes. Output goes through
 * a hand-driven Writer whose calls must come in document order, while parse() uses the generic
 * record reader. A value absent from the rows stays absent in the document, and a group such as
 * series or ratings is built only when some part of it is known.
 */
#include "service/sidecar/sidecar.hpp"

#include "core/blob/object_key.hpp"
#include "core/blob/recorded_object.hpp"
#include "core/repository/book_metadata_search_text.hpp"
#include "platform/json/read.hpp"
#include "service/books/book_object_turns.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <utility>

namespace folioark::service::sidecar {
namespace {

// Writes the document's JSON by hand: the layout is fixed byte for byte, and no generic
// writer here keeps declaration order, leaves absent members out and writes 4.0 for 4.
class Writer {
public:
    // The caller keeps the grammar: key() then one value or container inside an object, bare
    // values inside an array, and a close for each open. `pretty` changes only the blanks and line
    // ends, never the members or their order.
    explicit Writer(bool pretty) : pretty_(pretty) {}

    void open_object() { open('{'); }
    void close_object() { close('}'); }
    void open_array() { open('['); }
    void close_array() { close(']'); }

    // The name goes out through string(), not value(), because value() would call element() again
    // and use up the flag set here for the real value.
    void key(std::string_view name) {
        element();
        string(name);
        out_ += pretty_ ? ": " : ":";
        after_key_ = true;
    }

    // Callers wrap their text in std::string_view; a bare string literal would pick the bool
    // overload, since pointer to bool is a standard conversion and ranks ahead of a class
    // conversion.
    void value(std::string_view text) {
        element();
        string(text);
    }
    void value(std::int32_t number) {
        element();
        out_ += fmt::format("{}", number);
    }
    void value(double number) {
        element();
        // JSON has no spelling for NaN or infinity, so both are written as null; the key is
        // already out by now, so some value has to follow it.
        if (!std::isfinite(number)) {
            out_ += "null";
            return;
        }
        // fmt gives the shortest text that reads back to the same double: 4.0 comes out as "4" and
        // gains ".0", 3.75 stays as it is, and 1e+20 already has an exponent, so adding ".0" there
        // would break the number.
        std::string text = fmt::format("{}", number);
        if (text.find_first_of(".e") == std::string::npos) text += ".0";
        out_ += text;
    }
    void value(bool flag) {
        element();
        out_ += flag ? "true" : "false";
    }

    // Moves the text out, so this is the last call on a Writer.
    std::string take() { return std::move(out_); }

private:
    // One entry per open object or array; `empty` tells whether the next element needs a comma
    // before it and whether the closing bracket goes on its own line.
    struct Level {
        bool empty = true;
    };

    // A container is itself an element of its parent, so element() runs before the new level is
    // pushed; the other way round, the comma and indentation would be counted against the new
    // level.
    void open(char bracket) {
        element();
        out_ += bracket;
        levels_.push_back({});
    }

    void close(char bracket) {
        const bool empty = levels_.back().empty;
        // Popped before newline() so that the bracket lines up with the line that opened it:
        // closing an object inside the root leaves one level, hence two spaces. An empty container
        // skips the line break and comes out as {} or [].
        levels_.pop_back();
        if (!empty) newline();
        out_ += bracket;
    }

    // Separators and indentation before a member or an array element; a value that follows
    // its key goes on the same line.
    void element() {
        // key() has already written the separator and indentation for this member, so its value
        // only clears the flag.
        if (after_key_) {
            after_key_ = false;
            return;
        }
        // The root value has no parent level and so gets neither comma nor line break.
        if (levels_.empty()) return;
        if (!levels_.back().empty) out_ += ',';
        levels_.back().empty = false;
        newline();
    }

    void newline() {
        if (!pretty_) return;
        out_ += '\n';
        // Two spaces for each level still open.
        out_.append(levels_.size() * 2, ' ');
    }

    void string(std::string_view text) {
        out_ += '"';
        for (const char ch : text) {
            // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and
            // would pass the c < 0x20 test below; as unsigned they are copied through unchanged.
            const auto c = static_cast<unsigned char>(ch);
            switch (c) {
                case '"': out_ += "\\\""; break;
                case '\\': out_ += "\\\\"; break;
                case '\b': out_ += "\\b"; break;
                case '\f': out_ += "\\f"; break;
                case '\n': out_ += "\\n"; break;
                case '\r': out_ += "\\r"; break;
                case '\t': out_ += "\\t"; break;
                default:
                    if (c < 0x20) {
                        out_ += fmt::format("\\u{:04x}", c);
                    } else {
                        out_ += ch;
                    }
            }
        }
        out_ += '"';
    }

    bool pretty_;
    bool after_key_ = false;
    std::vector<Level> levels_;
    std::string out_;
};

// Serves the number and flag members; for strings and string lists the plain overloads below win
// over the template. An absent value writes nothing, not even its key.
template <class T>
void member(Writer& w, std::string_view name, const std::optional<T>& value) {
    if (!value) return;
    w.key(name);
    w.value(*value);
}

void member(Writer& w, std::string_view name, const std::optional<std::vector<std::string>>& list) {
    if (!list) return;
    w.key(name);
    w.open_array();
    for (const auto& item : *list) w.value(std::string_view(item));
    w.close_array();
}

void member(Writer& w, std::string_view name, const std::optional<std::string>& value) {
    if (!value) return;
    w.key(name);
    w.value(std::string_view(*value));
}

// The average is always present once the rating is, while the count is left out when unknown. The
// overload below serves sources that carry no count, and the member's type selects between the
// two.
void rating(Writer& w, std::string_view name, const std::optional<SidecarRating>& r) {
    if (!r) return;
    w.key(name);
    w.open_object();
    w.key("average");
    w.value(r->average);
    member(w, "count", r->count);
    w.close_object();
}

void rating(Writer& w, std::string_view name, const std::optional<SidecarRatingNoCount>& r) {
    if (!r) return;
    w.key(name);
    w.open_object();
    w.key("average");
    w.value(r->average);
    w.close_object();
}

// The order of calls here is the order in the stored bytes, so a new member belongs at the same
// place here as in SidecarBookMetadata and its json_record(). A group that is set but has no
// members set comes out as {}.
void write_metadata(Writer& w, const SidecarBookMetadata& m) {
    w.open_object();
    member(w, "title", m.title);
    member(w, "subtitle", m.subtitle);
    member(w, "authors", m.authors);
    member(w, "publisher", m.publisher);
    member(w, "publishedDate", m.published_date);
    member(w, "description", m.description);
    member(w, "isbn10", m.isbn10);
    member(w, "isbn13", m.isbn13);
    member(w, "language", m.language);
    member(w, "pageCount", m.page_count);
    member(w, "categories", m.categories);
    member(w, "moods", m.moods);
    member(w, "tags", m.tags);
    if (m.series) {
        w.key("series");
        w.open_object();
        member(w, "name", m.series->name);
        member(w, "number", m.series->number);
        member(w, "total", m.series->total);
        w.close_object();
    }
    if (m.identifiers) {
        const auto& id = *m.identifiers;
        w.key("identifiers");
        w.open_object();
        member(w, "asin", id.asin);
        member(w, "goodreadsId", id.goodreads_id);
        member(w, "googleId", id.google_id);
        member(w, "hardcoverId", id.hardcover_id);
        member(w, "hardcoverBookId", id.hardcover_book_id);
        member(w, "comicvineId", id.comicvine_id);
        member(w, "lubimyczytacId", id.lubimyczytac_id);
        member(w, "ranobedbId", id.ranobedb_id);
        member(w, "audibleId", id.audible_id);
        w.close_object();
    }
    if (m.ratings) {
        const auto& r = *m.ratings;
        w.key("ratings");
        w.open_object();
        rating(w, "amazon", r.amazon);
        rating(w, "goodreads", r.goodreads);
        rating(w, "hardcover", r.hardcover);
        rating(w, "lubimyczytac", r.lubimyczytac);
        rating(w, "ranobedb", r.ranobedb);
        rating(w, "audible", r.audible);
        w.close_object();
    }
    member(w, "ageRating", m.age_rating);
    member(w, "contentRating", m.content_rating);
    member(w, "narrator", m.narrator);
    member(w, "abridged", m.abridged);
    w.close_object();
}

// Shared by both serialize forms, which therefore differ only in blanks. The required members are
// written even when empty; only the cover may be missing.
std::string write_file(const SidecarFile& file, bool pretty) {
    Writer w(pretty);
    w.open_object();
    w.key("version");
    w.value(std::string_view(file.version));
    w.key("generatedAt");
    w.value(std::string_view(file.generated_at));
    w.key("generatedBy");
    w.value(std::string_view(file.generated_by));
    w.key("metadata");
    write_metadata(w, file.metadata);
    if (file.cover) {
        w.key("cover");
        w.open_object();
        w.key("source");
        w.value(std::string_view(file.cover->source));
        member(w, "path", file.cover->path);
        w.close_object();
    }
    w.close_object();
    return w.take();
}

// An empty list turns into an absent member, so the document never shows [] for a book without,
// say, tags.
std::optional<std::vector<std::string>> list_or_absent(std::vector<std::string> names) {
    if (names.empty()) return std::nullopt;
    return names;
}

// The average decides: a row with 120 reviews but no average gives no rating at all, and the count
// is dropped.
std::optional<SidecarRating> with_count(const std::optional<double>& average, const std::optional<std::int32_t>& count) {
    if (!average) return std::nullopt;
    return SidecarRating{*average, count};
}

std::optional<SidecarRatingNoCount> without_count(const std::optional<double>& average) {
    if (!average) return std::nullopt;
    return SidecarRatingNoCount{*average};
}

// Takes the rows by value so the names can be moved out; their order is kept.
std::vector<std::string> term_names(std::vector<repository::book_metadata::TermRow> rows) {
    std::vector<std::string> names;
    names.reserve(rows.size());
    for (auto& row : rows) names.push_back(std::move(row.name));
    return names;
}

}  // namespace

std::string SidecarFile::serialize() const { return write_file(*this, true); }
std::string SidecarFile::serialize_compact() const { return write_file(*this, false); }

SidecarFile SidecarFile::parse(std::string_view bytes) {
    try {
        return json::read_json<SidecarFile>(bytes);
    } catch (const json::ReadError& e) {
        // Only the reader's own error is translated, with its position kept in the message; other
        // exceptions pass through unchanged.
        throw SidecarError(SidecarError::Kind::Json, e.located_message());
    }
}

SidecarBookMetadata build_sidecar_metadata(const repository::book_metadata::BookMetadataRow& row,
                                           std::vector<std::string> authors, std::vector<std::string> categories,
                                           std::vector<std::string> tags, std::vector<std::string> moods) {
    SidecarBookMetadata m;
    // An empty title counts as unknown and is left out. The optional columns below are copied as
    // they stand.
    if (!row.title.empty()) m.title = row.title;
    m.subtitle = row.subtitle;
    m.authors = list_or_absent(std::move(authors));
    m.publisher = row.publisher;
    m.published_date = row.published_date;
    m.description = row.description;
    m.isbn10 = row.isbn_10;
    m.isbn13 = row.isbn_13;
    m.language = row.language;
    m.page_count = row.page_count;
    m.categories = list_or_absent(std::move(categories));
    m.moods = list_or_absent(std::move(moods));
    m.tags = list_or_absent(std::move(tags));
    if (row.series_name || row.series_number || row.series_total) {
        m.series = SidecarSeries{row.series_name, row.series_number, row.series_total};
    }
    // Filled by position: all nine members have the same type, so a swapped pair would compile and
    // store one provider's id under another's name. Keep this order equal to the declaration in
    // SidecarIdentifiers.
    SidecarIdentifiers ids{row.asin,          row.goodreads_id,    row.google_id,
                           row.hardcover_id,  row.hardcover_book_id, row.comicvine_id,
                           row.lubimyczytac_id, row.ranobedb_id,   row.audible_id};
    // The group is attached only if at least one id is set; without this test a book with no ids
    // would carry an empty "identifiers" object. The ratings below follow the same rule.
    if (ids.asin || ids.goodreads_id || ids.google_id || ids.hardcover_id || ids.hardcover_book_id || ids.comicvine_id ||
        ids.lubimyczytac_id || ids.ranobedb_id || ids.audible_id) {
        m.identifiers = std::move(ids);
    }
    SidecarRatings ratings{with_count(row.amazon_rating, row.amazon_review_count),
                           with_count(row.goodreads_rating, row.goodreads_review_count),
                           with_count(row.hardcover_rating, row.hardcover_review_count),
                           without_count(row.lubimyczytac_rating),
                           without_count(row.ranobedb_rating),
                           with_count(row.audible_rating, row.audible_review_count)};
    if (ratings.amazon || ratings.goodreads || ratings.hardcover || ratings.lubimyczytac || ratings.ranobedb ||
        ratings.audible) {
        m.ratings = std::move(ratings);
    }
    m.age_rating = row.age_rating;
    m.content_rating = row.content_rating;
    m.narrator = row.narrator;
    m.abridged = row.abridged;
    return m;
}

// The time is taken on each call, so two documents built from equal metadata at different moments
// still differ in generatedAt.
SidecarFile new_sidecar_file(SidecarBookMetadata metadata) {
    return SidecarFile{"1.0", repository::book_metadata::rfc3339_utc(std::chrono::system_clock::now()), "folioark",
                       std::move(metadata), std::nullopt};
}

std::string sidecar_object_key(std::int64_t book_id, std::int64_t book_file_id) {
    return blob::layout_key(blob::ObjectKind::Sidecar, std::to_string(book_id), std::to_string(book_file_id));
}

std::string sidecar_cover_key(std::int64_t book_id, std::int64_t book_file_id) {
    return blob::layout_key(blob::ObjectKind::SidecarCover, std::to_string(book_id), std::to_string(book_file_id));
}

repository::book_file::BookFileRow primary_book_file(db::Connection& conn, std::int64_t book_id) {
    auto row = repository::book_file::find_primary(conn, book_id);
    if (!row) throw ApiError::not_found(fmt::format("No file found for book {}", book_id));
    return std::move(*row);
}

SidecarSources read_sidecar_sources(db::Connection& conn, std::int64_t book_id) {
    namespace bm = repository::book_metadata;
    auto row = bm::find_by_book_id(conn, book_id);
    if (!row) throw ApiError::not_found(fmt::format("No metadata found for book {}", book_id));
    SidecarSources sources{std::move(*row), {}, {}, {}, {}};
    for (auto& author : bm::find_authors(conn, book_id)) {
        // Authors whose row has no name are skipped, so the list may be shorter than the number of
        // linked authors.
        if (author.name) sources.authors.push_back(std::move(*author.name));
    }
    sources.categories = term_names(bm::find_categories(conn, book_id));
    sources.tags = term_names(bm::find_tags(conn, book_id));
    sources.moods = term_names(bm::find_moods(conn, book_id));
    return sources;
}

runtime::Task<void> write_book_sidecar(const db::Database& db, const blob::BlobStore& store, std::int64_t book_id,
                                       std::int64_t primary_file_id) {
    // Held across the read and the write, so the book's deletion waits for this sidecar and
    // one that came first leaves no rows for it to be written from.
    books::BookShare share;
    try {
        // primary_file_id is passed along with the book id, and an empty share means there is
        // nothing live to write for, which ends the call below before any row is read.
        share = co_await books::share_live_book_objects(db, book_id, primary_file_id);
    } catch (const DatabaseError& e) {
        throw ApiError::database(e);
    }
    if (!share) throw ApiError::not_found("Book not found");
    SidecarSources sources;
    try {
        // Only DatabaseError is rewrapped; the not-found error that read_sidecar_sources throws
        // for a missing metadata row keeps its own message.
        sources = co_await db.read([book_id](db::Connection& c) { return read_sidecar_sources(c, book_id); });
    } catch (const DatabaseError& e) {
        throw ApiError::database(e);
    }
    SidecarFile file = new_sidecar_file(build_sidecar_metadata(sources.row, std::move(sources.authors),
                                                               std::move(sources.categories), std::move(sources.tags),
                                                               std::move(sources.moods)));
    const std::string cover_key = sidecar_cover_key(book_id, primary_file_id);
    bool has_cover = false;
    try {
        // The probe asks the store for the key that served_key returns for the cover, not for
        // cover_key directly.
        const std::string probe = co_await blob::served_key(db, cover_key);
        has_cover = co_await store.exists(probe);
    } catch (const std::exception&) {
        // A failed probe only leaves the cover reference out.
    }
    // The path is the bare file name, relative to the sidecar: for file 7 it is "7.cover.jpg".
    if (has_cover) file.cover = SidecarCoverInfo{"external", fmt::format("{}.cover.jpg", primary_file_id)};
    std::string body = file.serialize();
    auto storing = blob::put_recorded(db, store, sidecar_object_key(book_id, primary_file_id), std::move(body),
                                      "application/json", "sidecar", blob::RecordingCheck::book_file(book_id, primary_file_id));
    // A false result means the put was not recorded for this book and file, and the caller sees
    // the same error as for a missing share.
    if (!co_await std::move(storing)) throw ApiError::not_found("Book not found");
}

}  // namespace folioark::service::sidecar
