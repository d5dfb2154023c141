#include "service/kobo/reading_state.hpp"

#include "service/kobo/kobo_time.hpp"

#include <cmath>
#include <limits>

namespace folioark::service::kobo::reading_state {

std::int64_t to_percent(double value) {
    if (std::isnan(value)) return 0;
    const double rounded = std::round(value);  // half away from zero
    if (rounded >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (rounded <= static_cast<double>(std::numeric_limits<std::int64_t>::min())) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(rounded);
}

CurrentBookmark bookmark_from_device_progress(const repository::UserBookProgressRow& progress,
                                              const repository::UserBookFileProgressRow* file_progress,
                                              std::optional<std::string_view> now) {
    CurrentBookmark out;
    if (progress.kobo_progress_percent) out.progress_percent = to_percent(*progress.kobo_progress_percent);
    if (file_progress && file_progress->content_source_progress_percent) {
        out.content_source_progress_percent = to_percent(*file_progress->content_source_progress_percent);
    }
    if (auto stamp = to_kobo_timestamp(progress.kobo_progress_received_time)) out.last_modified = std::move(stamp);
    else if (now) out.last_modified = std::string(*now);
    if (progress.kobo_location) {
        out.location = BookmarkLocation{progress.kobo_location, progress.kobo_location_type,
                                        progress.kobo_location_source};
    }
    return out;
}

CurrentBookmark bookmark_from_reader_progress(const repository::UserBookProgressRow& progress,
                                              const repository::UserBookFileProgressRow* file_progress,
                                              const LocatedPosition* located, std::optional<std::string_view> now) {
    CurrentBookmark out;
    if (progress.epub_progress_percent) out.progress_percent = to_percent(*progress.epub_progress_percent);
    if (located && located->in_chapter_percent) {
        out.content_source_progress_percent = to_percent(*located->in_chapter_percent);
    } else if (file_progress && file_progress->content_source_progress_percent) {
        out.content_source_progress_percent = to_percent(*file_progress->content_source_progress_percent);
    }
    if (auto stamp = to_kobo_timestamp(progress.last_read_time)) out.last_modified = std::move(stamp);
    else if (now) out.last_modified = std::string(*now);
    if (located) out.location = located->location;
    return out;
}

bool follows_web_reader(const repository::UserBookProgressRow& progress, bool two_way) {
    if (!two_way || !progress.epub_progress_percent) return false;
    const auto read = parse_timestamp(progress.last_read_time);
    if (!read) return false;
    const auto reported = parse_timestamp(progress.kobo_progress_received_time);
    return !reported || *reported < *read;
}

CurrentBookmark build_reading_state(const repository::UserBookProgressRow& progress,
                                    const repository::UserBookFileProgressRow* file_progress,
                                    const repository::book_file::BookFileRow*, std::string_view now, bool two_way) {
    if (!follows_web_reader(progress, two_way)) return bookmark_from_device_progress(progress, file_progress, now);
    return bookmark_from_reader_progress(progress, file_progress, nullptr, now);
}

}  // namespace folioark::service::kobo::reading_state
