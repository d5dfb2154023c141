#pragma once
// Sidecar files: a JSON copy of one book file's catalogue metadata, kept in the object store
// beside the payload under "sidecars/{book id}/{file id}.metadata.json". The records below
// are the document; every writer (ingest, metadata update, export) fills them through
// build_sidecar_metadata and new_sidecar_file and stores serialize()'s bytes.
//
// The stored form is fixed byte for byte (two-space indentation, members in declaration
// order, absent members left out, numbers always with a point or an exponent) so that
// documents written by any writer compare equal for equal metadata.

#include "core/blob/blob_store.hpp"
#include "core/db/database.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/book_metadata.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::core::service::sidecar {

struct SidecarSeries {
    std::optional<std::string> name;
    std::optional<double> number;
    std::optional<std::int32_t> total;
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
};

struct SidecarRating {
    double average = 0;
    std::optional<std::int32_t> count;
};

struct SidecarRatingNoCount {
    double average = 0;
};

struct SidecarRatings {
    std::optional<SidecarRating> amazon;
    std::optional<SidecarRating> goodreads;
    std::optional<SidecarRating> hardcover;
    std::optional<SidecarRatingNoCount> lubimyczytac;
    std::optional<SidecarRatingNoCount> ranobedb;
    std::optional<SidecarRating> audible;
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
};

struct SidecarCoverInfo {
    std::string source;
    std::optional<std::string> path;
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
// Errors: those of the reads, ApiError Internal "Sidecar serialize error: {}", the store's.
runtime::Task<void> write_book_sidecar(const db::Database& db, const blob::BlobStore& store, std::int64_t book_id,
                                       std::int64_t primary_file_id);

}  // namespace folioark::core::service::sidecar
