/*
 * Reads and writes what is comic-specific about a book: its row in comic_metadata, and the
 * characters, teams, locations and creators tied to it by mapping tables. The columns come from
 * two macro lists that are expanded for the SQL text, for decoding and for binding, so the
 * parameters fit only while these expansions keep the same order. The replace functions remove a
 * book's links, then find or create each named entity and link it anew. They take several
 * statements, so a caller that needs all or nothing runs them in a transaction.
 */
#include "core/repository/comic_metadata.hpp"

#include "core/repository/metadata_bounds.hpp"
#include "core/repository/placeholders.hpp"
#include "core/repository/row_fields.hpp"

#include <algorithm>
#include <string>

namespace folioark::core::repository::comic_metadata {

namespace {
// Each lock in the list expands to +1, so three locks would give 0 +1 +1 +1 = 3.
constexpr int comic_lock_count = 0
#define FOLIOARK_CM_COUNT(lock, camel) +1
    FOLIOARK_COMIC_METADATA_LOCKS(FOLIOARK_CM_COUNT)
#undef FOLIOARK_CM_COUNT
    ;
// Adding or removing a lock in the macro list stops the build here until the number is changed as
// well.
static_assert(comic_lock_count == 24);

std::string set_all_locks_sql() {
    std::string sql = "UPDATE comic_metadata SET ";
    // Empty before the first column and a comma after it, giving "a = ?, b = ?" without a stray
    // comma at either end.
    const char* sep = "";
#define FOLIOARK_CM_SET(lock, camel) \
    sql += sep;                      \
    sql += #lock " = ?";             \
    sep = ", ";
    FOLIOARK_COMIC_METADATA_LOCKS(FOLIOARK_CM_SET)
#undef FOLIOARK_CM_SET
    return sql + " WHERE book_id = ?";
}

// Column list, placeholders and COALESCE merge of every column but book_id.
std::string upsert_sql() {
    // For two columns a and b the parts become "book_id, a, b", "?, ?, ?" and "a =
    // COALESCE(excluded.a, a), b = COALESCE(excluded.b, b)". Values are added before locks, and
    // upsert has to bind them in that order.
    std::string cols = "book_id";
    std::string marks = "?";
    std::string sets;
    auto add = [&](const char* c) {
        cols += ", ";
        cols += c;
        marks += ", ?";
        if (!sets.empty()) sets += ", ";
        // `excluded` holds the value just given and the bare name the one stored, so a NULL given
        // keeps what is there. An upsert therefore cannot empty a column; clear_column does that.
        sets += std::string(c) + " = COALESCE(excluded." + c + ", " + c + ")";
    };
#define FOLIOARK_CM_UV(member, camel, type) add(#member);
    FOLIOARK_COMIC_METADATA_VALUES(FOLIOARK_CM_UV)
#undef FOLIOARK_CM_UV
#define FOLIOARK_CM_UL(lock, camel) add(#lock);
    FOLIOARK_COMIC_METADATA_LOCKS(FOLIOARK_CM_UL)
#undef FOLIOARK_CM_UL
    return "INSERT INTO comic_metadata (" + cols + ") VALUES (" + marks + ") ON CONFLICT(book_id) DO UPDATE SET " + sets;
}

template <class T>
std::optional<T> read_value(const db::Row& r, std::string_view name) {
    // The branch is chosen at compile time from the type in the macro list. Whatever is neither
    // text nor a 32-bit integer is read as a flag, so a new kind of value needs a branch of its
    // own.
    if constexpr (std::is_same_v<T, std::string>) return fields::opt_text(r, name);
    else if constexpr (std::is_same_v<T, std::int32_t>) return fields::opt_int32(r, name);
    else return fields::opt_flag(r, name);
}

// The four statements for one kind of entity: `remove` binds the book id, `lookup` and `create`
// the name, and `map` the book id followed by the entity id.
struct EntitySql {
    const char* remove;
    const char* lookup;
    const char* create;
    const char* map;
};
// NOCASE folds ASCII letters only. "Batman" and "BATMAN" share one row, which keeps the spelling
// it was created with, and OR IGNORE absorbs the second link when a list holds both.
constexpr EntitySql characters_sql{
    "DELETE FROM comic_metadata_character_mapping WHERE book_id = ?",
    "SELECT * FROM comic_character WHERE name = ? COLLATE NOCASE", "INSERT INTO comic_character (name) VALUES (?)",
    "INSERT OR IGNORE INTO comic_metadata_character_mapping (book_id, character_id) VALUES (?, ?)"};
constexpr EntitySql teams_sql{"DELETE FROM comic_metadata_team_mapping WHERE book_id = ?",
                              "SELECT * FROM comic_team WHERE name = ? COLLATE NOCASE",
                              "INSERT INTO comic_team (name) VALUES (?)",
                              "INSERT OR IGNORE INTO comic_metadata_team_mapping (book_id, team_id) VALUES (?, ?)"};
constexpr EntitySql locations_sql{
    "DELETE FROM comic_metadata_location_mapping WHERE book_id = ?",
    "SELECT * FROM comic_location WHERE name = ? COLLATE NOCASE", "INSERT INTO comic_location (name) VALUES (?)",
    "INSERT OR IGNORE INTO comic_metadata_location_mapping (book_id, location_id) VALUES (?, ?)"};
// Here `map` takes a third parameter, the role, so replace_creators binds it itself and does not
// go through replace_names.
constexpr EntitySql creators_sql{"DELETE FROM comic_creator_mapping WHERE book_id = ?",
                                 "SELECT * FROM comic_creator WHERE name = ? COLLATE NOCASE",
                                 "INSERT INTO comic_creator (name) VALUES (?)",
                                 "INSERT INTO comic_creator_mapping (book_id, creator_id, role) VALUES (?, ?, ?)"};

// The row is looked up again after the insert, with the same case-insensitive comparison, so both
// paths return an id found by name. If it still cannot be found, this throws rather than return an
// id that belongs to no row.
std::int64_t find_or_create(db::Connection& conn, const EntitySql& sql, const std::string& name) {
    if (auto row = conn.fetch_optional<ComicEntityRow>(sql.lookup, name)) return row->id;
    conn.execute(sql.create, name);
    auto row = conn.fetch_optional<ComicEntityRow>(sql.lookup, name);
    if (!row) throw DatabaseError::row_not_found();
    return row->id;
}

// Bounded like the book's own name lists: the first entries, each cut to the name bound.
std::string bounded_name(const std::string& name) { return std::string(metadata_bounds::bounded("name", name)); }

void replace_names(db::Connection& conn, const EntitySql& sql, std::int64_t book_id, const std::vector<std::string>& names) {
    // The old links go first, so an empty list leaves the book with none. The entities themselves
    // stay, even when no book uses them any longer.
    conn.execute(sql.remove, book_id);
    const std::size_t kept = std::min(names.size(), metadata_bounds::max_list_names);
    // The entity's id is an argument of the link statement, so the entity exists before the link
    // is written. Names are cut before the lookup: two long names that are alike up to the bound
    // end up as one entity.
    for (std::size_t i = 0; i < kept; ++i) conn.execute(sql.map, book_id, find_or_create(conn, sql, bounded_name(names[i])));
}
}  // namespace

ComicMetadataRow ComicMetadataRow::from_row(const db::Row& r) {
    ComicMetadataRow row;
    row.book_id = r.get<std::int64_t>("book_id");
// The member's name, turned into text, is the column's name. Renaming a member in the list
// therefore changes the column read here and written by upsert. Reading by name also makes the
// column order of SELECT * irrelevant.
#define FOLIOARK_CM_RV(member, camel, type) row.member = read_value<type>(r, #member);
    FOLIOARK_COMIC_METADATA_VALUES(FOLIOARK_CM_RV)
#undef FOLIOARK_CM_RV
#define FOLIOARK_CM_RL(lock, camel) row.lock = fields::flag(r, #lock);
    FOLIOARK_COMIC_METADATA_LOCKS(FOLIOARK_CM_RL)
#undef FOLIOARK_CM_RL
    return row;
}

ComicEntityRow ComicEntityRow::from_row(const db::Row& r) { return fields::decode<ComicEntityRow>(r); }

ComicCreatorMappingRow ComicCreatorMappingRow::from_row(const db::Row& r) { return fields::decode<ComicCreatorMappingRow>(r); }

std::optional<ComicMetadataRow> find_by_book_id(db::Connection& conn, std::int64_t book_id) {
    return conn.fetch_optional<ComicMetadataRow>("SELECT * FROM comic_metadata WHERE book_id = ?", book_id);
}

// Books without a comic row are missing from the result, which is sorted by id and not in the
// order asked for. Match the rows by book_id, never by position.
std::vector<ComicMetadataRow> find_by_book_ids(db::Connection& conn, std::span<const std::int64_t> book_ids) {
    return fetch_all_in<ComicMetadataRow>(
        conn, "SELECT * FROM comic_metadata WHERE book_id IN ({placeholders}) ORDER BY book_id", book_ids);
}

void upsert(db::Connection& conn, std::int64_t book_id, const ComicMetadataValues& given) {
    // The text depends only on the macro lists, so it is built at the first call and reused.
    static const std::string sql = upsert_sql();
    const ComicMetadataValues v = metadata_bounds::bounded(given);
    auto st = conn.prepare(sql);
    int i = 1;
    // Parameter 1 is the book; the values follow and then the locks, `i` counting through both
    // expansions just as upsert_sql laid out the columns.
    db::bind_value(*st, i++, book_id);
// An absent value is meant to reach COALESCE as NULL and keep the stored one. Locks are bound as 1
// or 0 and never as NULL, so an upsert overwrites every lock.
#define FOLIOARK_CM_BV(member, camel, type) db::bind_value(*st, i++, v.member);
    FOLIOARK_COMIC_METADATA_VALUES(FOLIOARK_CM_BV)
#undef FOLIOARK_CM_BV
#define FOLIOARK_CM_BL(lock, camel) st->bind_integer(i++, v.lock ? 1 : 0);
    FOLIOARK_COMIC_METADATA_LOCKS(FOLIOARK_CM_BL)
#undef FOLIOARK_CM_BL
    while (st->step()) {
    }
}

// This is a plain UPDATE: a book without a comic_metadata row is left without one, and no error is
// raised.
void set_all_locks(db::Connection& conn, std::int64_t book_id, bool locked) {
    static const std::string sql = set_all_locks_sql();
    auto st = conn.prepare(sql);
    // Parameters 1 to 24 are the locks, all given the same value, and 25 is the book id in the
    // WHERE clause.
    for (int i = 1; i <= comic_lock_count; ++i) st->bind_integer(i, locked ? 1 : 0);
    st->bind_integer(comic_lock_count + 1, book_id);
    while (st->step()) {
    }
}

std::vector<ComicEntityRow> find_characters(db::Connection& conn, std::int64_t book_id) {
    return conn.fetch_all<ComicEntityRow>(
        "SELECT c.* FROM comic_character c JOIN comic_metadata_character_mapping m ON c.id = m.character_id "
        "WHERE m.book_id = ? ORDER BY c.name",
        book_id);
}
std::vector<ComicEntityRow> find_teams(db::Connection& conn, std::int64_t book_id) {
    return conn.fetch_all<ComicEntityRow>(
        "SELECT t.* FROM comic_team t JOIN comic_metadata_team_mapping m ON t.id = m.team_id WHERE m.book_id = ? "
        "ORDER BY t.name",
        book_id);
}
std::vector<ComicEntityRow> find_locations(db::Connection& conn, std::int64_t book_id) {
    return conn.fetch_all<ComicEntityRow>(
        "SELECT l.* FROM comic_location l JOIN comic_metadata_location_mapping m ON l.id = m.location_id "
        "WHERE m.book_id = ? ORDER BY l.name",
        book_id);
}
// Sorted by role and then by the link's id, so that within a role the creators come in the order
// they were linked.
std::vector<CreatorPair> find_creators(db::Connection& conn, std::int64_t book_id) {
    std::vector<CreatorPair> out;
    // The vector returned by fetch_all lives until the loop ends, so the strings can be moved out
    // of it instead of copied.
    for (auto& [name, role] : conn.fetch_all<std::tuple<std::string, std::string>>(
             "SELECT c.name, m.role FROM comic_creator_mapping m JOIN comic_creator c ON c.id = m.creator_id "
             "WHERE m.book_id = ? ORDER BY m.role, m.id",
             book_id)) {
        out.emplace_back(std::move(name), std::move(role));
    }
    return out;
}
std::optional<std::string> find_creator_name(db::Connection& conn, std::int64_t creator_id) {
    return conn.fetch_optional<std::string>("SELECT name FROM comic_creator WHERE id = ?", creator_id);
}

// Gives the links themselves, with ids in place of names, in the same order as find_creators. The
// two lists run in parallel as long as every link's creator exists.
std::vector<ComicCreatorMappingRow> find_creator_mappings(db::Connection& conn, std::int64_t book_id) {
    return conn.fetch_all<ComicCreatorMappingRow>("SELECT * FROM comic_creator_mapping WHERE book_id = ? ORDER BY role, id",
                                                  book_id);
}

// Gives one tuple for each link, the book id first, with a book's tuples next to each other so
// that a caller can group them in one pass. A book without characters has no tuple. The lookups
// for teams, locations and creators work the same way.
std::vector<std::tuple<std::int64_t, std::string>> find_characters_for_books(db::Connection& conn,
                                                                             std::span<const std::int64_t> ids) {
    return fetch_all_in<std::tuple<std::int64_t, std::string>>(
        conn,
        "SELECT m.book_id, c.name FROM comic_metadata_character_mapping m JOIN comic_character c ON c.id = "
        "m.character_id WHERE m.book_id IN ({placeholders}) ORDER BY m.book_id, c.name",
        ids);
}
std::vector<std::tuple<std::int64_t, std::string>> find_teams_for_books(db::Connection& conn,
                                                                        std::span<const std::int64_t> ids) {
    return fetch_all_in<std::tuple<std::int64_t, std::string>>(
        conn,
        "SELECT m.book_id, t.name FROM comic_metadata_team_mapping m JOIN comic_team t ON t.id = m.team_id "
        "WHERE m.book_id IN ({placeholders}) ORDER BY m.book_id, t.name",
        ids);
}
std::vector<std::tuple<std::int64_t, std::string>> find_locations_for_books(db::Connection& conn,
                                                                            std::span<const std::int64_t> ids) {
    return fetch_all_in<std::tuple<std::int64_t, std::string>>(
        conn,
        "SELECT m.book_id, l.name FROM comic_metadata_location_mapping m JOIN comic_location l ON l.id = "
        "m.location_id WHERE m.book_id IN ({placeholders}) ORDER BY m.book_id, l.name",
        ids);
}
// Within a book the order is that of find_creators, so reading many books at once lists their
// creators as reading one does.
std::vector<std::tuple<std::int64_t, std::string, std::string>> find_creators_for_books(
    db::Connection& conn, std::span<const std::int64_t> ids) {
    return fetch_all_in<std::tuple<std::int64_t, std::string, std::string>>(
        conn,
        "SELECT m.book_id, c.name, m.role FROM comic_creator_mapping m JOIN comic_creator c ON c.id = "
        "m.creator_id WHERE m.book_id IN ({placeholders}) ORDER BY m.book_id, m.role, m.id",
        ids);
}

// The name is used as given here, while replace_characters cuts it to the bound first. A name over
// the bound therefore resolves to a different row on the two paths. The same holds for teams,
// locations and creators.
std::int64_t find_or_create_character(db::Connection& conn, const std::string& name) {
    return find_or_create(conn, characters_sql, name);
}
std::int64_t find_or_create_team(db::Connection& conn, const std::string& name) {
    return find_or_create(conn, teams_sql, name);
}
std::int64_t find_or_create_location(db::Connection& conn, const std::string& name) {
    return find_or_create(conn, locations_sql, name);
}
std::int64_t find_or_create_creator(db::Connection& conn, const std::string& name) {
    return find_or_create(conn, creators_sql, name);
}

void replace_characters(db::Connection& conn, std::int64_t book_id, const std::vector<std::string>& names) {
    replace_names(conn, characters_sql, book_id, names);
}
void replace_teams(db::Connection& conn, std::int64_t book_id, const std::vector<std::string>& names) {
    replace_names(conn, teams_sql, book_id, names);
}
void replace_locations(db::Connection& conn, std::int64_t book_id, const std::vector<std::string>& names) {
    replace_names(conn, locations_sql, book_id, names);
}
// The role belongs to the link and not to the creator: "Ann" as writer and "Ann" as penciller are
// two pairs that share one creator row.
void replace_creators(db::Connection& conn, std::int64_t book_id, const std::vector<CreatorPair>& creators) {
    conn.execute(creators_sql.remove, book_id);
    // Entries past the limit are dropped without an error, so the order of the list decides which
    // creators are kept.
    const std::size_t kept = std::min(creators.size(), metadata_bounds::max_list_names);
    for (std::size_t i = 0; i < kept; ++i) {
        const auto& [name, role] = creators[i];
        // The role is cut to the same bound as a name.
        conn.execute(creators_sql.map, book_id, find_or_create(conn, creators_sql, bounded_name(name)), bounded_name(role));
    }
}

// The way to set one of these four columns back to NULL, which upsert treats as "keep the stored
// value". A book without a row is left as it is.
void clear_column(db::Connection& conn, std::int64_t book_id, NullableComicColumn column) {
    // One fixed statement per column: no name reaches the statement text from outside.
    switch (column) {
    case NullableComicColumn::VolumeNumber:
        conn.execute("UPDATE comic_metadata SET volume_number = NULL WHERE book_id = ?", book_id);
        return;
    case NullableComicColumn::StoryArcNumber:
        conn.execute("UPDATE comic_metadata SET story_arc_number = NULL WHERE book_id = ?", book_id);
        return;
    case NullableComicColumn::BlackAndWhite:
        conn.execute("UPDATE comic_metadata SET black_and_white = NULL WHERE book_id = ?", book_id);
        return;
    case NullableComicColumn::Manga:
        conn.execute("UPDATE comic_metadata SET manga = NULL WHERE book_id = ?", book_id);
        return;
    }
}

}  // namespace folioark::core::repository::comic_metadata
