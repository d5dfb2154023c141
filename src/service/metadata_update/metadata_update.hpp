#pragma once
// Applies one incoming metadata update to a book: the single-valued fields under the locks,
// clear flags and replace mode, the four name lists, the comic part, the lock-all request, then the match
// score with the update time and the search text. An update that can change nothing returns
// early without writing. The whole update runs in one transaction on the writer, so a
// failure half-way leaves the book as it was.

#include "service/core_names.hpp"

#include "core/db/database.hpp"
#include "core/repository/book_metadata.hpp"
#include "core/repository/comic_metadata.hpp"
#include "core/repository/metadata_relations.hpp"
#include "core/repository/metadata_update_payload.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace folioark::service::metadata_update {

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

// Comic part of an update. The stored locks (read before the write) and the mode decide
// which values are written; an absent lock flag keeps the stored lock, so an automatic
// refresh never unlocks what a user locked.
std::optional<std::string> merge_comic_text(const std::optional<std::string>& incoming,
                                            const std::optional<std::string>& stored, bool locked,
                                            MetadataReplaceMode mode);
using repository::comic_metadata::ComicMetadataRow;
using repository::comic_metadata::CreatorPair;
struct CreatorPairHash {
    std::size_t operator()(const CreatorPair& p) const noexcept;
};
using CreatorPairSet = std::unordered_set<CreatorPair, CreatorPairHash>;
// Adds the pair with its name trimmed, unless the name is blank or the pair was added before.
void push_comic_creator(CreatorPairSet& added, std::vector<CreatorPair>& out, std::string_view name,
                        const std::string& role);
// The creator list from the six role lists: per role the incoming names (when given and the
// role is not locked) or the stored creators of that role, then the creators of other roles.
std::vector<CreatorPair> merge_comic_creators(const ComicMetadataUpdatePayload& incoming,
                                              const std::optional<ComicMetadataRow>& stored,
                                              const std::vector<CreatorPair>& stored_creators);
void save_comic_metadata(db::Connection& conn, std::int64_t book_id, const ComicMetadataUpdatePayload& incoming,
                         MetadataReplaceMode mode);
// The same in one transaction on the writer.
runtime::Task<void> save_comic_metadata(const db::Database& db, std::int64_t book_id,
                                        const ComicMetadataUpdatePayload& incoming, MetadataReplaceMode mode);

// Returns whether the update ran through (false: nothing could change, nothing written).
bool apply_update(db::Connection& conn, std::int64_t book_id, const MetadataUpdatePayload& payload,
                  const MetadataClearFlags& clear, const MetadataUpdateOptions& options);

// (book id, updated). The update is taken by value: the task may run after the caller's
// temporaries are gone, and a dangling clear flag would empty fields nobody asked to empty.
runtime::Task<std::pair<std::int64_t, bool>> apply_update(const db::Database& db, std::int64_t book_id,
                                                          MetadataUpdatePayload payload, MetadataClearFlags clear,
                                                          MetadataUpdateOptions options);

// A hand edit: apply_update in one transaction that also marks the book for a write-back when
// the edit changed what a writer puts into the files (or asked to empty such a field), so that
// a lock toggle leaves the files, and the document ids devices know them by, as they are.
runtime::Task<std::pair<std::int64_t, bool>> apply_edit(const db::Database& db, std::int64_t book_id,
                                                        MetadataUpdatePayload payload, MetadataClearFlags clear,
                                                        MetadataUpdateOptions options);

}  // namespace folioark::service::metadata_update
