#pragma once
// Writes into the `book_metadata` row: the metadata read from a book file (under the locks of
// the descriptive fields), an update under the locks, clear flags and a replace mode, and the
// bulk lock toggle. Every statement text is a constant expanded from the field catalogue;
// values and ids are always bound.
//
// Run each call inside db.transaction, so that a failure half-way leaves the row as it was.

#include "core/db/database.hpp"
#include "core/repository/book_metadata.hpp"
#include "core/repository/metadata_update_payload.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace folioark::core::repository::book_metadata {

// The values a caller gathered from a book file: one optional member per column written from
// file metadata. Provider ids and ratings are written whatever their locks say.
struct ExtractedFields {
#define FOLIOARK_BM_EXTRACTED_MEMBER(column, camel, kind, lock, clear, extract) \
    FOLIOARK_BM_EXTRACTED_##extract(value_type::kind column;)
    FOLIOARK_BOOK_METADATA_FIELDS(FOLIOARK_BM_EXTRACTED_MEMBER)
#undef FOLIOARK_BM_EXTRACTED_MEMBER
};

struct FieldUpdate {
    const MetadataUpdatePayload& payload;
    const MetadataClearFlags& clear_flags;
    MetadataReplaceMode mode = MetadataReplaceMode::ReplaceAll;
};

void apply_extracted_fields(db::Connection& conn, std::int64_t book_id, const ExtractedFields& fields);
// Throws NotFound "Book metadata for {id} not found" when the book has no row.
void apply_fields_with_mode(db::Connection& conn, std::int64_t book_id, const FieldUpdate& update);
void set_locks_for_books(db::Connection& conn, std::span<const std::int64_t> book_ids, bool locked);


}  // namespace folioark::core::repository::book_metadata
