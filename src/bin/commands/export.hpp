#pragma once
// `export`: one library's live books as a JSON array or CSV, to a file or standard output.

#include "app/cli/cli.hpp"
#include "core/db/database.hpp"
#include "platform/runtime/runtime.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::bin::commands::export_ {

struct ExportedBook {
    std::int64_t id = 0;
    std::int64_t library_id = 0;
    std::optional<std::string> title;
    std::optional<std::string> subtitle;
    std::optional<std::vector<std::string>> authors;
    std::optional<std::string> publisher;
    std::optional<std::string> published_date;
    std::optional<std::string> isbn_13;
    std::optional<std::string> isbn_10;
    std::optional<std::int32_t> page_count;
    std::optional<std::string> language;
    std::optional<std::string> description;
    std::optional<std::string> added_on;
};

// Author names inside the one CSV field: "; " between names.
inline constexpr std::string_view csv_author_separator = "; ";

std::string to_json(const std::vector<ExportedBook>& books);
// With `include_authors` every record, the header included, carries the `authors` column.
std::string to_csv(const std::vector<ExportedBook>& books, bool include_authors);

runtime::Task<void> run(const core::db::Database& db, const app::cli::Export& args);

}  // namespace folioark::bin::commands::export_
