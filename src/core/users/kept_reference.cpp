/*
 * Prints the declared bounds as one Markdown text of five tables: the kept kinds, the field sizes,
 * the counts, the history and the server's own tables. The tables are appended to one string in
 * that order, each from a walk over a declared list, so a change to the declaration changes the
 * text with no edit here. Reasons, nouns, retention and roads pass through an escaping step on
 * their way into a table.
 */
#include "core/users/kept_reference.hpp"

#include "core/users/user_bounds.hpp"

#include <fmt/format.h>

#include <string_view>

namespace folioark::core::users {

namespace {

// A bare pipe would end the Markdown cell early and shift the columns after it, so each one gets a
// backslash: a|b becomes a\|b. Line breaks pass through as they are, so the declared texts must
// hold none or the table row would break.
std::string cell(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '|') out += '\\';
        out += c;
    }
    return out;
}

std::string_view owner_text(Owner owner) { return owner == Owner::user ? "a user" : "a network"; }

}  // namespace

std::string kept_reference_markdown() {
    std::string out;
    out += "| Kind | Table | Owner | Rows an owner | Bytes a row | Kept | Written by |\n";
    out += "|---|---|---|---|---|---|---|\n";
    for (const auto* k : kept_kinds) {
        // A kind with a count bound shows the maximum and the bound's name; one without shows the
        // words in rows_per.
        const std::string rows = k->rows ? fmt::format("{} (`{}`)", k->rows->max, k->rows->name) : std::string(k->rows_per);
        out += fmt::format("| `{}` | `{}` | {} | {} | {} | {} | {} |\n", k->name, k->table, owner_text(k->owner),
                           cell(rows), k->row_bytes, cell(k->retention), cell(k->roads));
    }
    out += "\n### The size of each field\n\n";
    out += "| Bound | Maximum | Counted in | Field | Of |\n";
    out += "|---|---|---|---|---|\n";
    for (const auto& b : size_bounds()) {
        std::string kinds;
        for (const auto* k : kept_kinds) {
            for (const auto& f : k->fields) {
                if (f.bound->name != b.name) continue;
                // A kind with two columns under one bound is listed once, with the first of them.
                // The backticks are part of the search: without them a kind named note would pass
                // as listed once notebook was.
                if (kinds.find(fmt::format("`{}`", k->name)) != std::string::npos) continue;
                kinds += fmt::format("{}`{}` (`{}`)", kinds.empty() ? "" : ", ", k->name, f.column);
            }
        }
        out += fmt::format("| `{}` | {} | {} | `{}` | {} |\n", b.name, b.max, b.characters ? "characters" : "bytes",
                           cell(b.field), kinds);
    }
    out += "\n### Counts\n\n";
    out += "| Bound | Maximum | What is counted |\n";
    out += "|---|---|---|\n";
    for (const auto& b : user_bounds) out += fmt::format("| `{}` | {} | {} |\n", b.name, b.max, cell(b.noun));
    out += "\n### What is kept as history\n\n";
    out += "| Kind | Table | Bounds when written | Texts, each cut to | Removed by the retention sweep | Written by |\n";
    out += "|---|---|---|---|---|---|\n";
    for (const auto* h : history_kinds) {
        std::string rows;
        for (const auto& b : h->rows) rows += fmt::format("{}at most {} {} ({})", rows.empty() ? "" : "; ", b.max, b.noun, b.past);
        std::string texts;
        // Shows max_bytes, the figure cut_to cuts by, and not the bound's plain max.
        for (const auto& f : h->cut_fields) texts += fmt::format("{}`{}` {}", texts.empty() ? "" : ", ", f.column, f.bound->max_bytes());
        out += fmt::format("| `{}` | `{}` | {} | {} | {} | {} |\n", h->name, h->table, cell(rows),
                           texts.empty() ? std::string("none a request fills") : texts, cell(h->retention), cell(h->roads));
    }
    out += "\n### Tables the server keeps for its own reasons\n\n";
    out += "| Table | Why no request makes it grow at will |\n";
    out += "|---|---|\n";
    for (const auto& t : server_tables()) out += fmt::format("| `{}` | {} |\n", t.table, cell(t.reason));
    return out;
}

}  // namespace folioark::core::users
