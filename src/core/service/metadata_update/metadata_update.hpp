#pragma once
// Applies one incoming metadata update to a book: the single-valued fields under the locks,
// clear flags and replace mode, the four name lists, the lock-all request, then the match
// score with the update time and the search text. An update that can change nothing returns
// early without writing. The whole update runs in one transaction on the writer, so a
// failure half-way leaves the book as it was.

#include "core/db/database.hpp"
#include "core/repository/book_metadata.hpp"
#include "core/repository/metadata_relations.hpp"
#include "core/repository/metadata_update_payload.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace folioark::core::service::metadata_update {

using repository::ComicMetadataUpdatePayload;
using repository::MetadataClearFlags;
using repository::MetadataReplaceMode;
using repository::MetadataUpdatePayload;
using repository::book_metadata::BookMetadataRow;
using repository::book_metadata::RelationKind;

struct MetadataUpdateOptions {
    bool merge_categories = false;
    bool merge_moods = false;
    bool merge_tags = false;
    std::optional<MetadataReplaceMode> replace_mode;
};

// A given value of an unlocked field that differs from the stored one (abridged included).
bool has_field_changes(const MetadataUpdatePayload& payload, const BookMetadataRow& stored);
// A given lock flag that differs from the stored lock.
bool has_lock_changes(const MetadataUpdatePayload& payload, const BookMetadataRow& stored);
bool has_changes(const MetadataUpdatePayload& payload, const MetadataClearFlags& clear, const BookMetadataRow& stored);
bool comic_has_values(const ComicMetadataUpdatePayload& comic);
bool comic_has_lock_flags(const ComicMetadataUpdatePayload& comic);

// Relation list steps, on a connection (inside the update's transaction).
void update_relation(db::Connection& conn, std::int64_t book_id, RelationKind kind, const std::vector<std::string>& names,
                     bool merge);
void clear_relations(db::Connection& conn, std::int64_t book_id, const MetadataClearFlags& clear, const BookMetadataRow& stored);
bool count_relation(db::Connection& conn, std::int64_t book_id, RelationKind kind, MetadataReplaceMode mode,
                    const std::vector<std::string>& incoming);

// Returns whether the update ran through (false: nothing could change, nothing written).
bool apply_update(db::Connection& conn, std::int64_t book_id, const MetadataUpdatePayload& payload,
                  const MetadataClearFlags& clear, const MetadataUpdateOptions& options);

// (book id, updated).
runtime::Task<std::pair<std::int64_t, bool>> apply_update(const db::Database& db, std::int64_t book_id,
                                                          const MetadataUpdatePayload& payload,
                                                          const MetadataClearFlags& clear,
                                                          const MetadataUpdateOptions& options);

}  // namespace folioark::core::service::metadata_update
