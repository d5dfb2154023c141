#pragma once
// The built-in reader's position in each book file, per user and file, for every format.

#include "core/db/connection.hpp"
#include "core/models/enums.hpp"
#include "core/repository/row_columns.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace folioark::core::repository {

struct UserBookFileProgressRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::int64_t book_file_id = 0;
    std::optional<std::string> progress;
    std::optional<double> progress_percent;
    std::optional<std::string> last_read_time;
    std::optional<std::string> position_href;
    // Kept so that a Kobo bookmark's in-chapter percentage comes back unchanged.
    std::optional<double> content_source_progress_percent;

    static constexpr auto columns() {
        using S = UserBookFileProgressRow;
        return fields::columns(
            fields::column("id", &S::id),
            fields::column("user_id", &S::user_id),
            fields::column("book_file_id", &S::book_file_id),
            fields::column("progress", &S::progress),
            fields::column("progress_percent", &S::progress_percent),
            fields::column("last_read_time", &S::last_read_time),
            fields::column("position_href", &S::position_href),
            fields::column("content_source_progress_percent", &S::content_source_progress_percent));
    }
    static UserBookFileProgressRow from_row(const db::Row& r);
};

struct FileProgressWithBook {
    std::int64_t book_id = 0;
    UserBookFileProgressRow progress;
    models::enums::BookFileType book_type{};

    // The progress columns come from the progress row's own declaration.
    static constexpr auto columns() {
        using S = FileProgressWithBook;
        return fields::columns(fields::column("book_id", &S::book_id), fields::column("book_type", &S::book_type));
    }
    static FileProgressWithBook from_row(const db::Row& r);
};

namespace user_book_file_progress {

using Ids = std::span<const std::int64_t>;

std::optional<UserBookFileProgressRow> find(db::Connection& c, std::int64_t user_id, std::int64_t book_file_id);
std::vector<UserBookFileProgressRow> find_for_files(db::Connection& c, std::int64_t user_id, Ids book_file_ids);
std::vector<FileProgressWithBook> find_for_books(db::Connection& c, std::int64_t user_id, Ids book_ids);
// The web reader's position; NULLs replace stored values, the in-chapter percent is kept.
void upsert(db::Connection& c, std::int64_t user_id, std::int64_t book_file_id,
            const std::optional<std::string>& progress, const std::optional<std::string>& position_href,
            double progress_percent);
// A device position: `progress` becomes NULL (it is no web-reader position) and the
// caller's read time is kept.
void upsert_from_kobo(db::Connection& c, std::int64_t user_id, std::int64_t book_file_id,
                      const std::optional<std::string>& position_href, double progress_percent,
                      std::optional<double> content_source_progress_percent, std::string_view read_time);
void delete_for_books(db::Connection& c, std::int64_t user_id, Ids book_ids);

}  // namespace user_book_file_progress
}  // namespace folioark::core::repository
