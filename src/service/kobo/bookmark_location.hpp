#pragma once
// The bookmark a Kobo device is sent for a book: what the device last reported, or, when the
// web reader read further, the web reader's position located in the converted KEPUB as the
// koboSpan marker nearest to it (through the span map stored for the converted file).

#include "core/blob/blob_store.hpp"
#include "core/db/database.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/user_book_file_progress.hpp"
#include "core/repository/user_book_progress.hpp"
#include "platform/runtime/runtime.hpp"
#include "service/kobo/epub_cfi.hpp"
#include "service/kobo/kobo_records.hpp"
#include "service/kobo/reading_state_records.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::service::kobo::bookmark_location {

using core::repository::UserBookFileProgressRow;
using core::repository::UserBookProgressRow;
using core::repository::book_file::BookFileRow;

// The span map of a converted file as stored: per spine chapter, its share of the book and
// the place of each koboSpan marker within it.
using kobo::SpanMapChapter;
using kobo::SpanMarker;
struct SpanMap {
    std::vector<SpanMapChapter> chapters;
};
// Nothing when the text is not a span map.
std::optional<SpanMap> read_span_map(std::string_view json_text);

struct DerivedBookmarkLocation {
    std::optional<double> chapter_percent;  // not clamped
    std::string value;
    std::string source;
    std::string type = "KoboSpan";
};

// Span maps looked up beforehand, by book file id; an empty entry is a file looked up that has
// no usable map, so it is not looked up again.
using SpanMapCache = std::map<std::int64_t, std::optional<SpanMap>>;

// Chapter by href (exact before suffix, then the longer href, then the later chapter), else by
// the book percentage; then the marker nearest to the in-chapter percentage.
std::optional<DerivedBookmarkLocation> locate_in_span_map(const SpanMap& map, const UserBookProgressRow& progress,
                                                          const UserBookFileProgressRow* file_progress,
                                                          const epub_cfi::ChapterPosition* position);

// What the device last reported.
CurrentBookmark kobo_bookmark(const UserBookProgressRow& progress,
                                             const UserBookFileProgressRow* file_progress,
                                             const std::optional<std::string>& fallback);
// The web reader's position, with the derived location when there is one.
CurrentBookmark web_reader_bookmark(const UserBookProgressRow& progress,
                                                   const UserBookFileProgressRow* file_progress,
                                                   const DerivedBookmarkLocation* location,
                                                   const std::optional<std::string>& fallback);

// Whether the web reader's position is newer than the device's last report (two-way only).
bool web_reader_is_newer(const UserBookProgressRow& progress, bool two_way);

// The span map stored for an EPUB, only when it was made from the file's current content.
std::optional<SpanMap> stored_span_map(core::db::Connection& c, const BookFileRow& file);
// The same for several files in one statement; every file given gets an entry.
SpanMapCache stored_span_maps(core::db::Connection& c, std::span<const BookFileRow* const> files);

// The location of the web reader's position in the converted file; never fails. Reads the
// span-map row unless `cache` holds the file, and the EPUB only when a usable CFI exists.
runtime::Task<std::optional<DerivedBookmarkLocation>> derive_location(const core::db::Database& db,
                                                                      core::blob::BlobStoreHandle store,
                                                                      const UserBookProgressRow& progress,
                                                                      const BookFileRow* file,
                                                                      const UserBookFileProgressRow* file_progress,
                                                                      const SpanMapCache* cache);

// The bookmark of a state built from progress: the web reader's when it is newer, else the
// device's.
runtime::Task<CurrentBookmark> build_reading_state(const core::db::Database& db,
                                                                  core::blob::BlobStoreHandle store,
                                                                  const UserBookProgressRow& progress,
                                                                  const BookFileRow* file,
                                                                  const UserBookFileProgressRow* file_progress,
                                                                  bool two_way,
                                                                  const std::optional<std::string>& fallback,
                                                                  const SpanMapCache* cache);

}  // namespace folioark::service::kobo::bookmark_location
