#pragma once
// Sidecar files: a JSON copy of one book file's catalogue metadata, kept in the object store
// beside the payload under "sidecars/{book id}/{file id}.metadata.json". The records below
// are the document; every writer (ingest, metadata update, export) fills them through
// build_sidecar_metadata and new_sidecar_file and stores serialize()'s bytes.
//
// The stored form is fixed byte for byte (two-space indentation, members in declaration
// order, absent members left out, numbers always with a point or an exponent) so that
// documents written by any writer compare equal for equal metadata.

#include "service/core_names.hpp"

#include "core/blob/blob_store.hpp"
#include "core/db/database.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/book_metadata.hpp"
#include "platform/json/record.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace folioark::service::sidecar {

struct SidecarSeries {
    std::optional<std::string> name;
    std::optional<double> number;
    std::optional<std::int32_t> total;

    static constexpr auto json_record() {
        using S = SidecarSeries;
        return json::record("SidecarSeries", json::optional("name", &S::name), json::optional("number", &S::number),
                            json::optional("total", &S::total));
    }
};

struct SidecarIdentifiers {
    std::optional<std::string> asin;
    std::optional<std::string> goodreads_id;
    std::optional<std::string> google_id;
    std::optional<std::string> hardcover_id;
    std::optional<std::string> hardcover_book_id;
    std::optional<std::string> comicvine_id;
    std::optional<std::string> lubimyczytac_id;
    std::optional<std::string> ranobedb_id;
    std::optional<std::string> audible_id;

    static constexpr auto json_record() {
        using S = SidecarIdentifiers;
        return json::record("SidecarIdentifiers", json::optional("asin", &S::asin),
                            json::optional("goodreadsId", &S::goodreads_id), json::optional("googleId", &S::google_id),
                            json::optional("hardcoverId", &S::hardcover_id),
                            json::optional("hardcoverBookId", &S::hardcover_book_id),
                            json::optional("comicvineId", &S::comicvine_id),
                            json::optional("lubimyczytacId", &S::lubimyczytac_id),
                            json::optional("ranobedbId", &S::ranobedb_id), json::optional("audibleId", &S::audible_id));
    }
};

struct SidecarRating {
    double average = 0;
    std::optional<std::int32_t> count;

    static constexpr auto json_record() {
        using S = SidecarRating;
        return json::record("SidecarRating", json::required("average", &S::average), json::optional("count", &S::count));
    }
};

struct SidecarRatingNoCount {
    double average = 0;

    static constexpr auto json_record() {
        return json::record("SidecarRatingNoCount", json::required("average", &SidecarRatingNoCount::average));
    }
};

struct SidecarRatings {
    std::optional<SidecarRating> amazon;
    std::optional<SidecarRating> goodreads;
    std::optional<SidecarRating> hardcover;
    std::optional<SidecarRatingNoCount> lubimyczytac;
    std::optional<SidecarRatingNoCount> ranobedb;
    std::optional<SidecarRating> audible;

    static constexpr auto json_record() {
        using S = SidecarRatings;
        return json::record("SidecarRatings", json::optional("amazon", &S::amazon),
                            json::optional("goodreads", &S::goodreads), json::optional("hardcover", &S::hardcover),
                            json::optional("lubimyczytac", &S::lubimyczytac), json::optional("ranobedb", &S::ranobedb),
                            json::optional("audible", &S::audible));
    }
};

struct SidecarBookMetadata {
    std::optional<std::string> title;
    std::optional<std::string> subtitle;
    std::optional<std::vector<std::string>> authors;
    std::optional<std::string> publisher;
    std::optional<std::string> published_date;
    std::optional<std::string> description;
    std::optional<std::string> isbn10;
    std::optional<std::string> isbn13;
    std::optional<std::string> language;
    std::optional<std::int32_t> page_count;
    std::optional<std::vector<std::string>> categories;
    std::optional<std::vector<std::string>> moods;
    std::optional<std::vector<std::string>> tags;
    std::optional<SidecarSeries> series;
    std::optional<SidecarIdentifiers> identifiers;
    std::optional<SidecarRatings> ratings;
    std::optional<std::int32_t> age_rating;
    std::optional<std::string> content_rating;
    std::optional<std::string> narrator;
    std::optional<bool> abridged;

    static constexpr auto json_record() {
        using S = SidecarBookMetadata;
        return json::record(
            "SidecarBookMetadata", json::optional("title", &S::title), json::optional("subtitle", &S::subtitle),
            json::optional("authors", &S::authors), json::optional("publisher", &S::publisher),
            json::optional("publishedDate", &S::published_date), json::optional("description", &S::description),
            json::optional("isbn10", &S::isbn10), json::optional("isbn13", &S::isbn13),
            json::optional("language", &S::language), json::optional("pageCount", &S::page_count),
            json::optional("categories", &S::categories), json::optional("moods", &S::moods),
            json::optional("tags", &S::tags), json::optional("series", &S::series),
            json::optional("identifiers", &S::identifiers), json::optional("ratings", &S::ratings),
            json::optional("ageRating", &S::age_rating), json::optional("contentRating", &S::content_rating),
            json::optional("narrator", &S::narrator), json::optional("abridged", &S::abridged));
    }
};

struct SidecarCoverInfo {
    std::string source;
    std::optional<std::string> path;

    static constexpr auto json_record() {
        using S = SidecarCoverInfo;
        return json::record("SidecarCoverInfo", json::required("source", &S::source), json::optional("path", &S::path));
    }
};

// A sidecar that cannot be written or read: "I/O error: {}" or "JSON parse error: {}".
class SidecarError : public std::runtime_error {
public:
    enum class Kind { Io, Json };
    SidecarError(Kind kind, const std::string& cause)
        : std::runtime_error((kind == Kind::Io ? "I/O error: " : "JSON parse error: ") + cause), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

struct SidecarFile {
    std::string version;
    std::string generated_at;
    std::string generated_by;
    SidecarBookMetadata metadata;
    std::optional<SidecarCoverInfo> cover;

    // The stored form: indented by two spaces, no line end after the closing brace.
    std::string serialize() const;
    // The same members on one line without blanks, as API responses embed the document.
    std::string serialize_compact() const;
    // Reads a stored document: unknown members skipped at every level, null as absent,
    // integers only where integers belong. Throws SidecarError (Json) with the reader's
    // message and position.
    static SidecarFile parse(std::string_view bytes);

    static constexpr auto json_record() {
        using S = SidecarFile;
        return json::record("SidecarFile", json::required("version", &S::version),
                            json::required("generatedAt", &S::generated_at),
                            json::required("generatedBy", &S::generated_by), json::required("metadata", &S::metadata),
                            json::optional("cover", &S::cover));
    }
};

// Fills the metadata from the catalogue row and the four name lists (kept in their order;
// an empty list gives an absent member). Never fails.
SidecarBookMetadata build_sidecar_metadata(const repository::book_metadata::BookMetadataRow& row,
                                           std::vector<std::string> authors, std::vector<std::string> categories,
                                           std::vector<std::string> tags, std::vector<std::string> moods);
// Version "1.0", generatedAt now (UTC, RFC 3339, "+00:00"), generatedBy "folioark", no cover.
SidecarFile new_sidecar_file(SidecarBookMetadata metadata);

// "sidecars/{book id}/{file id}.metadata.json" and the cover copy beside it.
std::string sidecar_object_key(std::int64_t book_id, std::int64_t book_file_id);
std::string sidecar_cover_key(std::int64_t book_id, std::int64_t book_file_id);

// The book's file that carries its sidecar: the flagged book file with the lowest id;
// ApiError NotFound "No file found for book {}" when there is none.
repository::book_file::BookFileRow primary_book_file(db::Connection& conn, std::int64_t book_id);

// What fills a book's sidecar, read in one unit: the metadata row (ApiError NotFound "No
// metadata found for book {}" without one), then authors (by name, case ignored),
// categories, tags and moods.
struct SidecarSources {
    repository::book_metadata::BookMetadataRow row;
    std::vector<std::string> authors;
    std::vector<std::string> categories;
    std::vector<std::string> tags;
    std::vector<std::string> moods;
};
SidecarSources read_sidecar_sources(db::Connection& conn, std::int64_t book_id);

// Builds the book's sidecar for its primary file and stores it ("application/json"). A
// cover copy already present beside it is named in `cover`; a failed probe leaves it out.
// Holds the book's share (books::share_live_book_objects) across the call.
// Errors: ApiError NotFound "Book not found" when the book or the file is gone, those of the
// reads, ApiError Internal "Sidecar serialize error: {}", the store's.
runtime::Task<void> write_book_sidecar(const db::Database& db, const blob::BlobStore& store, std::int64_t book_id,
                                       std::int64_t primary_file_id);

}  // namespace folioark::service::sidecar
