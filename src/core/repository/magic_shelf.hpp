#pragma once
// The `magic_shelf` table: users' named, stored filters whose books are computed when the
// shelf is read (the filter JSON is compiled elsewhere). Creating, editing and deleting
// magic shelves is done by the magic shelves API. No right is checked here.

#include "core/db/database.hpp"
#include "core/repository/row_columns.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::core::repository::magic_shelf {

struct MagicShelfRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string name;
    std::optional<std::string> icon;
    std::optional<std::string> icon_type;
    std::string filter_json;  // the rule tree as stored, unparsed
    bool is_public = false;
    std::string created_at;
    std::string updated_at;

    static constexpr auto columns() {
        using S = MagicShelfRow;
        return fields::columns(
            fields::column("id", &S::id),
            fields::column("user_id", &S::user_id),
            fields::column("name", &S::name),
            fields::column("icon", &S::icon),
            fields::column("icon_type", &S::icon_type),
            fields::column("filter_json", &S::filter_json),
            fields::column("is_public", &S::is_public),
            fields::column("created_at", &S::created_at),
            fields::column("updated_at", &S::updated_at));
    }
    static MagicShelfRow from_row(const db::Row& r);
};

std::optional<MagicShelfRow> find_by_id(db::Connection& conn, std::int64_t magic_shelf_id);
// What a user is shown of other users' public magic shelves: a page of them, the owners taking
// turns (others_page.hpp), at most this many, and fewer when their rules and names pass
// `others_page_bytes` together. Every reader's lists and counts read them, so one user's
// keeping must set neither their cost nor which other owners' shelves are on it.
inline constexpr std::int64_t others_page_rows = 50;
inline constexpr std::int64_t others_page_bytes = 1 << 20;

// The user's own magic shelves (all of them) and the page of other users' public ones,
// together by name (byte order).
std::vector<MagicShelfRow> find_visible(db::Connection& conn, std::int64_t user_id);

// The editable columns of a magic shelf; `filter_json` is the text to store as it is.
struct MagicShelfFields {
    std::string name;
    std::optional<std::string> icon;
    std::optional<std::string> icon_type;
    std::string filter_json;
    bool is_public = false;
};

// The new row's id. A name the owner already uses fails on the table's uniqueness rule.
std::int64_t create(db::Connection& writer, std::int64_t user_id, const MagicShelfFields& fields);
// Replaces every editable column and renews `updated_at`; the owner and `created_at` stay.
void update(db::Connection& writer, std::int64_t owner, std::int64_t magic_shelf_id, const MagicShelfFields& fields);
// The number of rows deleted (0 or 1).
std::uint64_t delete_(db::Connection& writer, std::int64_t magic_shelf_id);


}  // namespace folioark::core::repository::magic_shelf
