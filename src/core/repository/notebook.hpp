#pragma once
// The notebook: every highlight, anchored note and bookmark of a user across books as one
// list, filtered, sorted by creation time and paged in the database.

#include "core/db/connection.hpp"
#include "core/query/sql_text.hpp"
#include "core/repository/row_columns.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace folioark::core::repository {

struct NotebookEntryRow {
    std::int64_t id = 0;
    std::string entry_type;  // "HIGHLIGHT", "NOTE" or "BOOKMARK"
    std::int64_t book_id = 0;
    std::optional<std::string> book_title;
    std::optional<std::string> text;
    std::optional<std::string> note;
    std::optional<std::string> color;
    std::optional<std::string> style;
    std::optional<std::string> chapter_title;
    std::optional<std::string> primary_book_type;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
    std::string source;
    static constexpr auto columns() {
        using S = NotebookEntryRow;
        return fields::columns(
            fields::column("id", &S::id),
            fields::column("entry_type", &S::entry_type),
            fields::column("book_id", &S::book_id),
            fields::column("book_title", &S::book_title),
            fields::column("text", &S::text),
            fields::column("note", &S::note),
            fields::column("color", &S::color),
            fields::column("style", &S::style),
            fields::column("chapter_title", &S::chapter_title),
            fields::column("primary_book_type", &S::primary_book_type),
            fields::column("created_at", &S::created_at),
            fields::column("updated_at", &S::updated_at),
            fields::column("source", &S::source));
    }

    static NotebookEntryRow from_row(const db::Row& r);
};

struct NotebookQuery {
    std::int64_t user_id = 0;
    // Empty selects all three kinds; otherwise exact names, other names ignored.
    std::vector<std::string> entry_types{};
    std::optional<std::int64_t> book_id{};
    // Looked for within the text, the note and the book title, ASCII case ignored; "%" and "_"
    // match themselves, as in every other search.
    std::optional<std::string> search{};
    std::string sort_direction{};  // "asc" in any case sorts oldest first
    std::int64_t limit = 0;
    std::int64_t offset = 0;
    // The books the user may see, as conditions over b (book) and bm (book_metadata): entries
    // of any other book are left out.
    query::SqlFilter visible_books{};
};

// One entry of the notebook: its kind ("HIGHLIGHT", "NOTE", "BOOKMARK") and its id there.
struct NotebookEntryKey {
    std::string entry_type;
    std::int64_t id = 0;
};

namespace notebook {
std::vector<NotebookEntryRow> find_entries(db::Connection& c, const NotebookQuery& q);
// The keys of the entries find_entries would give, in the same order: an export reads its
// entries back one by one from them, never all at once.
std::vector<NotebookEntryKey> find_entry_keys(db::Connection& c, const NotebookQuery& q);
// The user's entry of that key, or nothing once it is gone.
std::optional<NotebookEntryRow> find_entry(db::Connection& c, std::int64_t user_id, const NotebookEntryKey& key);
// Ignores sort and paging.
std::int64_t count_entries(db::Connection& c, const NotebookQuery& q);
// Books with at least one entry among `visible_books` (conditions as in NotebookQuery), by
// title, at most 50.
std::vector<std::pair<std::int64_t, std::optional<std::string>>> find_books(db::Connection& c, std::int64_t user_id,
                                                                           const std::optional<std::string>& search,
                                                                           const query::SqlFilter& visible_books = {});
}  // namespace notebook

}  // namespace folioark::core::repository
