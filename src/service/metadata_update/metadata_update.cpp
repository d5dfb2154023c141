/*
 * Decides what an incoming metadata update may change and writes it through the repositories.
 * apply_update reads the stored row once, leaves early when nothing can change, then writes
 * fields, name lists, the comic part and the lock-all request, and last the values derived from
 * them. The locks in that first row govern the lists for the whole run, so an update that unlocks
 * a list cannot also fill it. The Database overloads wrap the same steps in a transaction, and
 * apply_edit also compares the book before and after to decide on a write-back. Field, value and
 * lock lists come from X-macros, so the checks and the copying follow the same lists.
 */
#include "service/metadata_update/metadata_update.hpp"

#include "core/repository/book_metadata_apply.hpp"
#include "core/repository/book_metadata_search_text.hpp"
#include "core/repository/comic_metadata.hpp"
#include "core/repository/match_score.hpp"
#include "service/metadata_update/post_update.hpp"
#include "platform/text/ascii.hpp"

#include "platform/text/unicode.hpp"

#include <array>
#include <functional>

namespace folioark::service::metadata_update {

namespace bm = repository::book_metadata;

namespace {
// The given value must be present, since it is dereferenced unchecked. A stored column is either a
// plain string, compared directly, or an optional, where an empty one differs from whatever is
// given.
template <class Given, class Stored>
bool differs(const Given& given, const Stored& stored) {
    if constexpr (std::is_same_v<Stored, std::string>) {
        return *given != stored;
    } else {
        return !stored || *given != *stored;
    }
}
}  // namespace

// Expands to one test per listed field and stops at the first hit. A field that is absent from the
// payload does not count, nor does one given with its stored value.
bool has_field_changes(const MetadataUpdatePayload& p, const BookMetadataRow& stored) {
#define FOLIOARK_MU_FIELD(column, camel, kind, lock, clear, extract) \
    FOLIOARK_BM_IF_##lock(if (!stored.column##_locked && p.column && differs(p.column, stored.column)) return true;)
    FOLIOARK_BOOK_METADATA_FIELDS(FOLIOARK_MU_FIELD)
#undef FOLIOARK_MU_FIELD
    return false;
}

// With a stored lock of true, a given true is no change, a given false is one, and an absent flag
// is none.
bool has_lock_changes(const MetadataUpdatePayload& p, const BookMetadataRow& stored) {
#define FOLIOARK_MU_LOCK(lock, camel) \
    if (p.lock && *p.lock != stored.lock) return true;
    FOLIOARK_BOOK_METADATA_LOCKS(FOLIOARK_MU_LOCK)
#undef FOLIOARK_MU_LOCK
    return false;
}

// Clear flags count without a look at the stored values, so asking to clear an already empty field
// is still a change.
bool has_changes(const MetadataUpdatePayload& payload, const MetadataClearFlags& clear, const BookMetadataRow& stored) {
    return has_field_changes(payload, stored) || has_lock_changes(payload, stored) || clear.any();
}

// The macros append one test per value and list to the creators test. Presence is what counts: a
// given but empty list is a value, because it can empty the stored one.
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

// The leading false gives the generated chain of || terms its first operand.
bool comic_has_lock_flags(const ComicMetadataUpdatePayload& c) {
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
// One name list with its clear flag, stored lock and incoming names, so that clearing and writing
// can loop over the four kinds. The list pointer refers into the payload, which must outlive the
// view.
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
    // kinds() needs a payload to point into; clearing does not read the lists, so one empty
    // payload serves all calls.
    static const MetadataUpdatePayload none;
    for (const KindView& k : kinds(none, clear, stored)) {
        // The stored lock beats the clear flag.
        if (k.clear && !k.locked) bm::delete_relation_links(conn, book_id, k.kind);
    }
}

// Tells whether the incoming list may be written at all. Given an empty list, ReplaceAll says yes,
// ReplaceWhenProvided says no, and ReplaceMissing looks only at whether the book has links of that
// kind yet.
bool count_relation(db::Connection& conn, std::int64_t book_id, RelationKind kind, MetadataReplaceMode mode,
                    const std::vector<std::string>& incoming) {
    switch (mode) {
        case MetadataReplaceMode::ReplaceAll: return true;
        case MetadataReplaceMode::ReplaceMissing: return bm::count_relation_links(conn, book_id, kind) == 0;
        case MetadataReplaceMode::ReplaceWhenProvided: return !incoming.empty();
    }
    return false;
}

namespace cm = repository::comic_metadata;

namespace {

// Ties a role text to its incoming names and its stored lock. The list pointer refers into the
// payload, which must outlive the view.
struct RoleView {
    const char* role;
    const std::optional<repository::NameList>* list;
    bool locked;
};
// Without a stored comic row no role is locked.
std::array<RoleView, 6> roles(const ComicMetadataUpdatePayload& p, const std::optional<ComicMetadataRow>& s) {
    return {{{"PENCILLER", &p.pencillers, s && s->pencillers_locked},
             {"INKER", &p.inkers, s && s->inkers_locked},
             {"COLORIST", &p.colorists, s && s->colorists_locked},
             {"LETTERER", &p.letterers, s && s->letterers_locked},
             {"COVER_ARTIST", &p.cover_artists, s && s->cover_artists_locked},
             {"EDITOR", &p.editors, s && s->editors_locked}}};
}

// An empty stored text counts as missing, but a stored number of 0 is a value.
template <class T>
bool missing(const std::optional<T>& stored) {
    if constexpr (std::is_same_v<T, std::string>) return !stored || stored->empty();
    else return !stored.has_value();
}

// Returns the value to write, or nullopt for nothing to write. Under ReplaceMissing, an incoming
// "X" is returned over a stored "" but not over a stored "Y". An absent incoming value gives
// nullopt in each mode, ReplaceAll included.
template <class T>
std::optional<T> merge_value(const std::optional<T>& incoming, const std::optional<T>& stored, bool locked,
                             MetadataReplaceMode mode) {
    if (locked || !incoming) return std::nullopt;
    if (mode == MetadataReplaceMode::ReplaceMissing && !missing(stored)) return std::nullopt;
    return incoming;
}
}  // namespace

std::optional<std::string> merge_comic_text(const std::optional<std::string>& incoming,
                                            const std::optional<std::string>& stored, bool locked,
                                            MetadataReplaceMode mode) {
    return merge_value(incoming, stored, locked, mode);
}

// The factor makes the order count, so swapping name and role normally gives another hash;
// unsigned overflow just wraps.
std::size_t CreatorPairHash::operator()(const CreatorPair& p) const noexcept {
    const std::hash<std::string> h;
    return h(p.first) * 31 + h(p.second);
}

// The set finds duplicates while the vector keeps the order of first appearance. The comparison is
// exact, so "Ann" and "ann" both stay, as does one name under two roles.
void push_comic_creator(CreatorPairSet& added, std::vector<CreatorPair>& out, std::string_view name,
                        const std::string& role) {
    const std::string_view trimmed = text::trim(name);
    if (trimmed.empty()) return;
    CreatorPair pair{std::string(trimmed), role};
    if (!added.insert(pair).second) return;
    out.push_back(std::move(pair));
}

// Suppose the inkers " Bo " and "Bo" come in unlocked, and the stored creators are Al as INKER, Cy
// as penciller and Di as WRITER. The result is Cy as penciller, Bo as INKER and Di as WRITER: Al
// is replaced, Bo is trimmed and added once, and Cy keeps the stored spelling of the role.
std::vector<CreatorPair> merge_comic_creators(const ComicMetadataUpdatePayload& incoming,
                                              const std::optional<ComicMetadataRow>& stored,
                                              const std::vector<CreatorPair>& stored_creators) {
    CreatorPairSet added;
    std::vector<CreatorPair> out;
    const auto all_roles = roles(incoming, stored);
    for (const RoleView& r : all_roles) {
        const std::string role = r.role;
        if (*r.list && !r.locked) {
            for (const std::string& name : **r.list) push_comic_creator(added, out, name, role);
        } else {
            for (const auto& [name, stored_role] : stored_creators) {
                if (text::ascii_iequals(stored_role, role)) push_comic_creator(added, out, name, stored_role);
            }
        }
    }
    // Creators whose role is none of the six are carried over here; the result replaces the whole
    // list, so they would otherwise be lost.
    for (const auto& [name, stored_role] : stored_creators) {
        bool known = false;
        for (const RoleView& r : all_roles) known = known || text::ascii_iequals(stored_role, r.role);
        if (!known) push_comic_creator(added, out, name, stored_role);
    }
    return out;
}

void save_comic_metadata(db::Connection& conn, std::int64_t book_id, const ComicMetadataUpdatePayload& in,
                         MetadataReplaceMode mode) {
    // Read before the upsert, because the locks and values in it decide everything below.
    const std::optional<ComicMetadataRow> stored = cm::find_by_book_id(conn, book_id);
    cm::ComicMetadataValues values;
    // A new row has neither locks nor old values to respect, so the incoming values go in whatever
    // the mode.
    if (!stored) {
#define FOLIOARK_MU_NEW(member, camel, type) values.member = in.member;
        FOLIOARK_COMIC_METADATA_VALUES(FOLIOARK_MU_NEW)
#undef FOLIOARK_MU_NEW
    } else {
#define FOLIOARK_MU_MERGE(member, camel, type) \
    values.member = merge_value(in.member, stored->member, stored->member##_locked, mode);
        FOLIOARK_COMIC_METADATA_VALUES(FOLIOARK_MU_MERGE)
#undef FOLIOARK_MU_MERGE
    }
    // An absent flag keeps the stored lock (unlocked for a new row): a refresh that sends no
    // locks must not unlock what a user locked.
#define FOLIOARK_MU_LOCKS(lock, camel) values.lock = in.lock.value_or(stored && stored->lock);
    FOLIOARK_COMIC_METADATA_LOCKS(FOLIOARK_MU_LOCKS)
#undef FOLIOARK_MU_LOCKS
    cm::upsert(conn, book_id, values);

    // Every lock below is the one stored before this update wrote its flags.
    if (in.characters && !(stored && stored->characters_locked)) cm::replace_characters(conn, book_id, *in.characters);
    if (in.teams && !(stored && stored->teams_locked)) cm::replace_teams(conn, book_id, *in.teams);
    if (in.locations && !(stored && stored->locations_locked)) cm::replace_locations(conn, book_id, *in.locations);

    if (stored && stored->creators_locked) return;
    // A full creator list takes precedence, and the six role lists are then not looked at.
    if (in.creators) {
        cm::replace_creators(conn, book_id, *in.creators);
        return;
    }
    const bool any_role = in.pencillers || in.inkers || in.colorists || in.letterers || in.cover_artists || in.editors;
    if (!any_role) return;
    // The role lists cover only part of the creators, so the stored ones are read and merged in
    // before the whole list is replaced.
    const std::vector<CreatorPair> current = cm::find_creators(conn, book_id);
    cm::replace_creators(conn, book_id, merge_comic_creators(in, stored, current));
}

// The payload is held by reference, so the caller must keep it alive until the task has finished.
runtime::Task<void> save_comic_metadata(const db::Database& db, std::int64_t book_id,
                                        const ComicMetadataUpdatePayload& incoming, MetadataReplaceMode mode) {
    co_await db.transaction([&](db::Connection& c) { save_comic_metadata(c, book_id, incoming, mode); });
}

bool apply_update(db::Connection& conn, std::int64_t book_id, const MetadataUpdatePayload& payload,
                  const MetadataClearFlags& clear, const MetadataUpdateOptions& options) {
    const BookMetadataRow stored = bm::get_by_book_id(conn, book_id);
    const bool all_locked = bm::all_fields_locked(stored);
    // Absent means "leave the locks alone": an automatic refresh never unlocks everything.
    const bool lock_all_differs = payload.all_fields_locked && *payload.all_fields_locked != all_locked;
    // With everything locked, only a change to the locks themselves can have an effect; content,
    // the comic part included, is dropped here.
    if (!lock_all_differs && all_locked && !has_lock_changes(payload, stored)) return false;

    const bool changes = has_changes(payload, clear, stored);
    // Given lists are not compared with the stored ones, so sending the same authors again still
    // runs the update and returns true.
    const bool has_lists = payload.authors || payload.categories || payload.moods || payload.tags;
    const bool comic_content = payload.comic_metadata && (comic_has_values(*payload.comic_metadata) ||
                                                          comic_has_lock_flags(*payload.comic_metadata));
    if (!has_lists && !changes && !lock_all_differs && !comic_content) return false;

    const MetadataReplaceMode mode = options.replace_mode.value_or(MetadataReplaceMode::ReplaceAll);
    // Skipped when only lists, the comic part or the lock-all request brought the update this far.
    if (changes) bm::apply_fields_with_mode(conn, book_id, {payload, clear, mode});

    clear_relations(conn, book_id, clear, stored);
    for (const KindView& k : kinds(payload, clear, stored)) {
        // A clear flag wins over names given for the same kind, so a list cleared just above is
        // not filled again.
        if (!*k.list || k.locked || k.clear) continue;
        if (!count_relation(conn, book_id, k.kind, mode, **k.list)) continue;
        // Authors have no merge option: a written author list replaces the old one.
        const bool merge = k.kind == RelationKind::Categories ? options.merge_categories
                           : k.kind == RelationKind::Moods    ? options.merge_moods
                           : k.kind == RelationKind::Tags     ? options.merge_tags
                                                              : false;
        update_relation(conn, book_id, k.kind, **k.list, merge);
    }

    if (comic_content) save_comic_metadata(conn, book_id, *payload.comic_metadata, mode);

    // Must follow the comic part, which reads its own stored locks: locking first would make it
    // refuse the values of this same payload. Coming last, the request also has the final say over
    // single lock flags.
    if (payload.all_fields_locked) {
        const std::int64_t ids[] = {book_id};
        bm::set_locks_for_books(conn, ids, *payload.all_fields_locked);
        repository::comic_metadata::set_all_locks(conn, book_id, *payload.all_fields_locked);
    }
    // The score and the search text are derived from the stored book, so they come after all
    // content has been written.
    bm::record_match_score(conn, book_id, bm::default_match_weights());
    bm::update_search_text(conn, book_id);
    return true;
}

runtime::Task<std::pair<std::int64_t, bool>> apply_update(const db::Database& db, std::int64_t book_id,
                                                          MetadataUpdatePayload payload, MetadataClearFlags clear,
                                                          MetadataUpdateOptions options) {
    // The lambda refers to parameters held in this coroutine's frame, which lives until the
    // transaction has been awaited.
    const bool updated =
        co_await db.transaction([&](db::Connection& c) { return apply_update(c, book_id, payload, clear, options); });
    co_return std::pair{book_id, updated};
}

runtime::Task<std::pair<std::int64_t, bool>> apply_edit(const db::Database& db, std::int64_t book_id,
                                                        MetadataUpdatePayload payload, MetadataClearFlags clear,
                                                        MetadataUpdateOptions options) {
    const bool updated = co_await db.transaction([&](db::Connection& c) {
        // Must be read before the update, or the comparison below would find no difference.
        const auto before = read_post_update_input(c, book_id);
        if (!apply_update(c, book_id, payload, clear, options)) return false;
        const auto after = read_post_update_input(c, book_id);
        // If either reading is missing there is nothing to compare, and the book is marked to be
        // on the safe side. An edit that only toggles a lock leaves both readings equal, so it
        // returns true without a mark.
        const bool rewrite = !before || !after || written_fields_differ(*before, *after) ||
                             !written_clear_flag_names(clear).empty();
        // Marked inside the transaction, so the edit and its write-back mark are kept or rolled
        // back together.
        if (rewrite) mark_write_back(c, book_id, clear);
        return true;
    });
    co_return std::pair{book_id, updated};
}

}  // namespace folioark::service::metadata_update
