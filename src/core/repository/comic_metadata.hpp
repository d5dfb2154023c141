#pragma once
// The comic metadata of a book: its one `comic_metadata` row (values and 24 lock flags) and
// the characters, teams, locations and creators linked to it. Every function works on a
// connection, so a caller can run several of them in one transaction.

#include "core/db/database.hpp"
#include "core/repository/row_columns.hpp"
#include "core/repository/metadata_update_payload.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace folioark::core::repository::comic_metadata {

// What an upsert writes: absent values keep the stored ones (or stay NULL in a new row).
struct ComicMetadataValues {
#define FOLIOARK_CM_VALUE(member, camel, type) std::optional<type> member;
    FOLIOARK_COMIC_METADATA_VALUES(FOLIOARK_CM_VALUE)
#undef FOLIOARK_CM_VALUE
#define FOLIOARK_CM_LOCK(lock, camel) bool lock = false;
    FOLIOARK_COMIC_METADATA_LOCKS(FOLIOARK_CM_LOCK)
#undef FOLIOARK_CM_LOCK
};

struct ComicMetadataRow : ComicMetadataValues {
    std::int64_t book_id = 0;
    static ComicMetadataRow from_row(const db::Row& r);
};

struct ComicEntityRow {
    std::int64_t id = 0;
    std::string name;
    static constexpr auto columns() {
        using S = ComicEntityRow;
        return fields::columns(
            fields::column("id", &S::id),
            fields::column("name", &S::name));
    }
    static ComicEntityRow from_row(const db::Row& r);
};

struct ComicCreatorMappingRow {
    std::int64_t id = 0;
    std::int64_t book_id = 0;
    std::int64_t creator_id = 0;
    std::string role;
    static constexpr auto columns() {
        using S = ComicCreatorMappingRow;
        return fields::columns(
            fields::column("id", &S::id),
            fields::column("book_id", &S::book_id),
            fields::column("creator_id", &S::creator_id),
            fields::column("role", &S::role));
    }
    static ComicCreatorMappingRow from_row(const db::Row& r);
};

using CreatorPair = std::pair<std::string, std::string>;  // (name, role text)

std::optional<ComicMetadataRow> find_by_book_id(db::Connection& conn, std::int64_t book_id);
std::vector<ComicMetadataRow> find_by_book_ids(db::Connection& conn, std::span<const std::int64_t> book_ids);

// Inserts the row or merges into the stored one: a given value replaces, an absent one
// keeps; all 24 lock flags are written as given.
void upsert(db::Connection& conn, std::int64_t book_id, const ComicMetadataValues& values);

// Sets all 24 comic lock columns of the book in one statement; a book without a comic row
// is no error.
void set_all_locks(db::Connection& conn, std::int64_t book_id, bool locked);

// The comic columns an explicit null in an edit may empty.
enum class NullableComicColumn { VolumeNumber, StoryArcNumber, BlackAndWhite, Manga };
void clear_column(db::Connection& conn, std::int64_t book_id, NullableComicColumn column);

std::vector<ComicEntityRow> find_characters(db::Connection& conn, std::int64_t book_id);
std::vector<ComicEntityRow> find_teams(db::Connection& conn, std::int64_t book_id);
std::vector<ComicEntityRow> find_locations(db::Connection& conn, std::int64_t book_id);
std::vector<CreatorPair> find_creators(db::Connection& conn, std::int64_t book_id);
std::vector<ComicCreatorMappingRow> find_creator_mappings(db::Connection& conn, std::int64_t book_id);
std::optional<std::string> find_creator_name(db::Connection& conn, std::int64_t creator_id);

std::vector<std::tuple<std::int64_t, std::string>> find_characters_for_books(db::Connection& conn,
                                                                             std::span<const std::int64_t> book_ids);
std::vector<std::tuple<std::int64_t, std::string>> find_teams_for_books(db::Connection& conn,
                                                                        std::span<const std::int64_t> book_ids);
std::vector<std::tuple<std::int64_t, std::string>> find_locations_for_books(db::Connection& conn,
                                                                            std::span<const std::int64_t> book_ids);
std::vector<std::tuple<std::int64_t, std::string, std::string>> find_creators_for_books(
    db::Connection& conn, std::span<const std::int64_t> book_ids);

// Entity ids by name (ASCII case ignored), created on first use with the name unchanged.
std::int64_t find_or_create_character(db::Connection& conn, const std::string& name);
std::int64_t find_or_create_team(db::Connection& conn, const std::string& name);
std::int64_t find_or_create_location(db::Connection& conn, const std::string& name);
std::int64_t find_or_create_creator(db::Connection& conn, const std::string& name);

// Replace every link of one kind with the list, in its order; names are taken as given.
void replace_characters(db::Connection& conn, std::int64_t book_id, const std::vector<std::string>& names);
void replace_teams(db::Connection& conn, std::int64_t book_id, const std::vector<std::string>& names);
void replace_locations(db::Connection& conn, std::int64_t book_id, const std::vector<std::string>& names);
void replace_creators(db::Connection& conn, std::int64_t book_id, const std::vector<CreatorPair>& creators);

}  // namespace folioark::core::repository::comic_metadata
