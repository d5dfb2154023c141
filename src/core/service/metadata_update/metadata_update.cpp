/*
 * Decides whether an incoming update can alter a book and, if so, writes it in a fixed order:
 * fields, relation clears, relation lists, locks, then match score and search text. The stored row
 * is read once at the start, and its locks govern the change checks and the relation steps
 * throughout. The coroutine overload wraps the connection overload in a transaction, which the
 * latter needs because it can throw after it has written.
 */
#include "core/service/metadata_update/metadata_update.hpp"

#include "core/repository/book_metadata_apply.hpp"
#include "core/repository/book_metadata_search_text.hpp"
#include "core/repository/comic_metadata.hpp"
#include "core/repository/match_score.hpp"

#include <array>

namespace folioark::core::service::metadata_update {

namespace bm = repository::book_metadata;

namespace {
// The given value must be present, as it is dereferenced unchecked; has_field_changes tests that
// first. A stored plain string is compared directly, while for an optional an absent stored value
// counts as different from whatever is given.
template <class Given, class Stored>
bool differs(const Given& given, const Stored& stored) {
    if constexpr (std::is_same_v<Stored, std::string>) {
        return *given != stored;
    } else {
        return !stored || *given != *stored;
    }
}
}  // namespace

// The field list macro expands to one test per column and the first hit returns. An absent payload
// value means "not given" and never counts, so this cannot report a request to empty a field; the
// clear flags do that.
bool has_field_changes(const MetadataUpdatePayload& p, const BookMetadataRow& stored) {
#define FOLIOARK_MU_FIELD(column, camel, kind, lock, clear, extract) \
    FOLIOARK_BM_IF_##lock(if (!stored.column##_locked && p.column && differs(p.column, stored.column)) return true;)
    FOLIOARK_BOOK_METADATA_FIELDS(FOLIOARK_MU_FIELD)
#undef FOLIOARK_MU_FIELD
    return false;
}

bool has_lock_changes(const MetadataUpdatePayload& p, const BookMetadataRow& stored) {
#define FOLIOARK_MU_LOCK(lock, camel) \
    if (p.lock && *p.lock != stored.lock) return true;
    FOLIOARK_BOOK_METADATA_LOCKS(FOLIOARK_MU_LOCK)
#undef FOLIOARK_MU_LOCK
    return false;
}

// A clear flag counts without a look at the locks or the stored value, so clearing a field that is
// already empty still lets the update run and return true.
bool has_changes(const MetadataUpdatePayload& payload, const MetadataClearFlags& clear, const BookMetadataRow& stored) {
    return has_field_changes(payload, stored) || has_lock_changes(payload, stored) || clear.any();
}

// Presence is what counts, not content: a list that is given but empty makes this true.
bool comic_has_values(const ComicMetadataUpdatePayload& c) {
    return c.creators.has_value()
#define FOLIOARK_MU_CV(member, camel, type) || c.member.has_value()
        FOLIOARK_COMIC_METADATA_VALUES(FOLIOARK_MU_CV)
#undef FOLIOARK_MU_CV
#define FOLIOARK_MU_CL(member, camel) || c.member.has_value()
            FOLIOARK_COMIC_METADATA_LISTS(FOLIOARK_MU_CL)
#undef FOLIOARK_MU_CL
        ;
}

bool comic_has_lock_flags(const ComicMetadataUpdatePayload& c) {
    // The false gives the expanded chain its first operand, since each macro entry begins with
    // "||".
    return false
#define FOLIOARK_MU_CLK(lock, camel) || c.lock.has_value()
        FOLIOARK_COMIC_METADATA_LOCKS(FOLIOARK_MU_CLK)
#undef FOLIOARK_MU_CLK
        ;
}

void update_relation(db::Connection& conn, std::int64_t book_id, RelationKind kind, const std::vector<std::string>& names,
                     bool merge) {
    if (merge) bm::add_relation_names(conn, book_id, kind, names);
    else bm::replace_relation(conn, book_id, kind, names);
}

namespace {
// Lines up the clear flag, lock and incoming list of one relation so that the callers can loop
// over the kinds. The list pointer refers into the payload, which must outlive the view.
struct KindView {
    RelationKind kind;
    bool clear;
    bool locked;
    const std::optional<repository::NameList>* list;
};
std::array<KindView, 4> kinds(const MetadataUpdatePayload& p, const MetadataClearFlags& c, const BookMetadataRow& s) {
    return {{{RelationKind::Authors, c.authors, s.authors_locked, &p.authors},
             {RelationKind::Categories, c.categories, s.categories_locked, &p.categories},
             {RelationKind::Moods, c.moods, s.moods_locked, &p.moods},
             {RelationKind::Tags, c.tags, s.tags_locked, &p.tags}}};
}
}  // namespace

void clear_relations(db::Connection& conn, std::int64_t book_id, const MetadataClearFlags& clear, const BookMetadataRow& stored) {
    // Only the clear flags and locks are used here, so an empty payload fills the list slot.
    static const MetadataUpdatePayload none;
    for (const KindView& k : kinds(none, clear, stored)) {
        // The lock wins over the clear flag: a locked relation keeps its links.
        if (k.clear && !k.locked) bm::delete_relation_links(conn, book_id, k.kind);
    }
}

// Tells whether a given list is to be applied under the mode. For a book with two tags,
// ReplaceMissing yields false because 2 is not 0, ReplaceWhenProvided yields true unless the
// incoming list is empty, and ReplaceAll lets even an empty list through.
bool count_relation(db::Connection& conn, std::int64_t book_id, RelationKind kind, MetadataReplaceMode mode,
                    const std::vector<std::string>& incoming) {
    switch (mode) {
        case MetadataReplaceMode::ReplaceAll: return true;
        case MetadataReplaceMode::ReplaceMissing: return bm::count_relation_links(conn, book_id, kind) == 0;
        case MetadataReplaceMode::ReplaceWhenProvided: return !incoming.empty();
    }
    return false;
}

bool apply_update(db::Connection& conn, std::int64_t book_id, const MetadataUpdatePayload& payload,
                  const MetadataClearFlags& clear, const MetadataUpdateOptions& options) {
    const BookMetadataRow stored = bm::get_by_book_id(conn, book_id);
    const bool all_locked = bm::all_fields_locked(stored);
    // Absent means "leave the locks alone": an automatic refresh never unlocks everything.
    const bool lock_all_differs = payload.all_fields_locked && *payload.all_fields_locked != all_locked;
    // Leaves early for a fully locked book unless some lock is to change. If all is locked and the
    // payload asks for lock-all true, nothing differs and the call ends; with false,
    // lock_all_differs is set and the update goes on.
    if (!lock_all_differs && all_locked && !has_lock_changes(payload, stored)) return false;

    const bool changes = has_changes(payload, clear, stored);
    // A list counts by being given, without comparison to the stored links, so sending the same
    // tags again still runs the update and refreshes the score and search text.
    const bool has_lists = payload.authors || payload.categories || payload.moods || payload.tags;
    const bool comic_content = payload.comic_metadata && (comic_has_values(*payload.comic_metadata) ||
                                                          comic_has_lock_flags(*payload.comic_metadata));
    if (!has_lists && !changes && !lock_all_differs && !comic_content) return false;

    const MetadataReplaceMode mode = options.replace_mode.value_or(MetadataReplaceMode::ReplaceAll);
    if (changes) bm::apply_fields_with_mode(conn, book_id, {payload, clear, mode});

    clear_relations(conn, book_id, clear, stored);
    for (const KindView& k : kinds(payload, clear, stored)) {
        // A clear flag beats a list sent along with it, so the links just removed are not filled
        // in again. The lock comes from the row read at the start: a request that unlocks the book
        // and brings new tags changes the locks but skips the tags.
        if (!*k.list || k.locked || k.clear) continue;
        if (!count_relation(conn, book_id, k.kind, mode, **k.list)) continue;
        // Authors have no merge option and are always replaced as a whole.
        const bool merge = k.kind == RelationKind::Categories ? options.merge_categories
                           : k.kind == RelationKind::Moods    ? options.merge_moods
                           : k.kind == RelationKind::Tags     ? options.merge_tags
                                                              : false;
        update_relation(conn, book_id, k.kind, **k.list, merge);
    }

    if (comic_content) {
        // Refused rather than dropped: the whole update rolls back and the caller sees why.
        throw ApiError(ApiErrorKind::Internal, "comic metadata updates are not available yet");
    }

    // Comes after the value writes, so an unlocked book sent new tags together with lock-all true
    // gets the tags first and is locked afterwards.
    if (payload.all_fields_locked) {
        const std::int64_t ids[] = {book_id};
        bm::set_locks_for_books(conn, ids, *payload.all_fields_locked);
        repository::comic_metadata::set_all_locks(conn, book_id, *payload.all_fields_locked);
    }
    // Score and search text come last so that they are worked out from the row and links as this
    // update leaves them.
    bm::record_match_score(conn, book_id, bm::default_match_weights());
    bm::update_search_text(conn, book_id);
    return true;
}

// The arguments are held by reference across the suspension, so the caller must keep the payload,
// flags and options alive until the task has finished.
runtime::Task<std::pair<std::int64_t, bool>> apply_update(const db::Database& db, std::int64_t book_id,
                                                          const MetadataUpdatePayload& payload,
                                                          const MetadataClearFlags& clear,
                                                          const MetadataUpdateOptions& options) {
    const bool updated =
        co_await db.transaction([&](db::Connection& c) { return apply_update(c, book_id, payload, clear, options); });
    co_return std::pair{book_id, updated};
}

}  // namespace folioark::core::service::metadata_update
