/*
 * Decides which book files a Kobo device can take and refuses to let others onto a Kobo shelf. The
 * guard first checks that one of the target shelves is a Kobo shelf of the user, then loads the
 * conversion settings, judges one file per book, and throws a single error naming all the refused
 * books. It writes nothing itself, so it has to run before the books are added.
 */
#include "service/kobo/compatibility.hpp"

#include "core/error/api_error.hpp"
#include "core/repository/app_settings.hpp"
#include "core/repository/book_metadata.hpp"
#include "core/repository/shelf.hpp"
#include "service/kobo/kobo_shelf.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace folioark::service::kobo {

using models::enums::BookFileType;

bool is_kobo_compatible(const repository::book_file::BookFileRow& file, const models::KoboSettings& settings) {
    switch (file.book_type) {
        case BookFileType::Epub: return true;
        case BookFileType::Cbx:
            // A comic of unknown size is refused. The limit is inclusive: 100 MB admits up to
            // 102400 KB. The cast comes before the multiplication so that the product is computed
            // in 64 bits.
            return settings.convert_cbx_to_epub && file.file_size_kb &&
                   *file.file_size_kb <= static_cast<std::int64_t>(settings.conversion_limit_in_mb_for_cbx) * 1024;
        default: return false;
    }
}

std::string describe_incompatible_books(db::Connection& conn, std::span<const std::int64_t> book_ids) {
    std::map<std::int64_t, std::string> titles;
    for (const auto& row : repository::book_metadata::find_by_book_ids(conn, book_ids)) titles[row.book_id] = row.title;
    std::string out;
    // Follows the order of the ids given, and a book without a metadata row is named by its id.
    for (const std::int64_t id : book_ids) {
        if (!out.empty()) out += ", ";
        if (const auto t = titles.find(id); t != titles.end()) out += "\"" + t->second + "\"";
        else out += fmt::format("book {}", id);
    }
    return out;
}

void ensure_kobo_compatible(db::Connection& conn, std::int64_t user_id, std::span<const std::int64_t> shelf_ids,
                            std::span<const std::int64_t> book_ids) {
    if (shelf_ids.empty() || book_ids.empty()) return;
    const auto shelves = repository::shelf::find_visible(conn, user_id);
    // Any shelf the sync would read the device's library from, not only the first of them.
    const bool to_kobo = std::any_of(shelves.begin(), shelves.end(), [&](const auto& shelf) {
        return is_kobo_shelf(shelf, user_id) && std::find(shelf_ids.begin(), shelf_ids.end(), shelf.id) != shelf_ids.end();
    });
    // Other shelves take books of any format.
    if (!to_kobo) return;
    models::KoboSettings settings;
    try {
        settings = models::KoboSettings::from_settings_map(repository::app_settings::get_category(conn, "kobo_conversion"));
    } catch (const std::exception&) {
        // Settings that cannot be read fall back to the defaults instead of blocking the addition.
        settings = models::KoboSettings{};
    }
    // Files come ordered by book, then id: the first book file of each book decides.
    std::map<std::int64_t, repository::book_file::BookFileRow> deciding;
    for (auto& file : repository::book_file::find_by_books(conn, book_ids)) {
        if (file.is_book && !deciding.contains(file.book_id)) deciding.emplace(file.book_id, std::move(file));
    }
    std::vector<std::int64_t> refused;
    for (const std::int64_t id : book_ids) {
        const auto f = deciding.find(id);
        // A book without any book file has no entry here and is refused as well.
        if (f != deciding.end() && is_kobo_compatible(f->second, settings)) continue;
        // An id given twice is named once in the message.
        if (std::find(refused.begin(), refused.end(), id) == refused.end()) refused.push_back(id);
    }
    if (refused.empty()) return;
    throw ApiError::bad_request(fmt::format(
        "Only EPUB books (and CBX comics when CBX to EPUB conversion is enabled) can be added to the Kobo shelf. Not "
        "Kobo-compatible: {}",
        describe_incompatible_books(conn, refused)));
}

}  // namespace folioark::service::kobo
