#pragma once
// The bookmark a Kobo is sent for a book: the device's own last report, or, with two-way
// progress sync, the web reader's position when it is newer than that report.

#include "service/core_names.hpp"
#include "service/kobo/kobo_records.hpp"

#include "core/repository/book_file.hpp"
#include "core/repository/user_book_file_progress.hpp"
#include "core/repository/user_book_progress.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::service::kobo::reading_state {

// Rounded half away from zero, saturating; NaN gives 0.
std::int64_t to_percent(double value);

CurrentBookmark bookmark_from_device_progress(const repository::UserBookProgressRow& progress,
                                              const repository::UserBookFileProgressRow* file_progress,
                                              std::optional<std::string_view> now);

struct LocatedPosition {
    BookmarkLocation location;
    std::optional<double> in_chapter_percent;
};

CurrentBookmark bookmark_from_reader_progress(const repository::UserBookProgressRow& progress,
                                              const repository::UserBookFileProgressRow* file_progress,
                                              const LocatedPosition* located, std::optional<std::string_view> now);

// Whether the bookmark follows the web reader: two-way on, an EPUB percentage, a readable
// last-read time strictly after the device's last report (or no readable report).
bool follows_web_reader(const repository::UserBookProgressRow& progress, bool two_way);

// The bookmark of one book. `file` is the book's chosen EPUB file, if any. A location inside
// the web reader's chapter needs the span map of the converted book, which is not consulted
// here: the web reader's bookmark then carries the percentages alone.
CurrentBookmark build_reading_state(const repository::UserBookProgressRow& progress,
                                    const repository::UserBookFileProgressRow* file_progress,
                                    const repository::book_file::BookFileRow* file, std::string_view now, bool two_way);

}  // namespace folioark::service::kobo::reading_state
