/*
 * Chooses between the device's last report and the web reader's position, and turns the latter
 * into a koboSpan marker. The times are compared first, and when the device wins neither a span
 * map nor the EPUB is read. Otherwise the span map comes from the cache or the database, a chapter
 * position comes from the EPUB if a CFI is stored, and both go into a search that does no I/O. A
 * failure in deriving the location costs only the location: the bookmark still carries its
 * percentages and time. Percentages count to 100 while progress in the map counts to 1, hence the
 * divisions by 100.
 */
#include "service/kobo/bookmark_location.hpp"

#include "core/db/id_chunks.hpp"
#include "core/repository/kobo_span_map.hpp"
#include "core/repository/kobo_state.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/file_work.hpp"
#include "platform/text/unicode.hpp"
#include "service/content/content_resolver.hpp"
#include "service/kobo/span_map.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace folioark::service::kobo::bookmark_location {

namespace {

constexpr std::string_view log_target = "folioark_api::kobo::bookmark_location";

// Looks at the prefix only, so a malformed CFI such as a bare "epubcfi(" passes; derive_location
// therefore has to cope with a CFI that cannot be resolved.
bool usable_cfi(const std::optional<std::string>& text) {
    return text && text->size() >= 8 && std::string_view(*text).starts_with("epubcfi(");
}

// Blank text counts as absent, so a hash or href of spaces does not stop the search for a better
// value.
bool present(const std::optional<std::string>& value) { return value && !text::trim(*value).empty(); }

// Keeps "no percentage" apart from zero, which is a real position at the start.
std::optional<std::int64_t> as_integer(const std::optional<double>& percent) {
    if (!percent) return std::nullopt;
    return reading_state::percent_to_integer(*percent);
}

// Tested before any query. The hash is required because a stored map is accepted only by comparing
// its hash with the file's.
bool may_have_span_map(const BookFileRow& file) {
    using core::models::enums::BookFileType;
    return file.book_type == BookFileType::Epub && !file.fixed_layout && present(file.current_hash);
}

}  // namespace

// Tries the current object form first, then the older array form. Bad JSON gives an empty result
// in the second attempt too, since that parse is told not to throw.
std::optional<SpanMap> read_span_map(std::string_view json_text) {
    if (auto stored = span_map::from_json(json_text)) return SpanMap{std::move(stored->chapters)};
    // A bare chapter array, as rows written before the map became an object hold it.
    const auto value = nlohmann::json::parse(json_text, nullptr, false);
    if (value.is_discarded() || !value.is_array()) return std::nullopt;
    SpanMap map;
    // A missing key or a wrong type in any chapter or marker throws and rejects the whole map; a
    // map with gaps would send the reader to the wrong chapter.
    try {
        for (const auto& c : value) {
            SpanMapChapter chapter;
            chapter.source_href = c.at("sourceHref").get<std::string>();
            chapter.normalized_href = c.at("normalizedHref").get<std::string>();
            chapter.spine_index = c.at("spineIndex").get<std::int64_t>();
            chapter.global_start_progress = c.at("globalStartProgress").get<double>();
            chapter.global_end_progress = c.at("globalEndProgress").get<double>();
            for (const auto& s : c.at("spans")) {
                chapter.spans.push_back(SpanMarker{s.at("id").get<std::string>(), s.at("progression").get<double>()});
            }
            map.chapters.push_back(std::move(chapter));
        }
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    return map;
}

// Works in three steps: pick the chapter, settle the percentage within it, pick the nearest
// marker. Empty when the map has no chapters, when neither href nor book percentage leads to a
// chapter, or when the chosen chapter has no markers.
std::optional<DerivedBookmarkLocation> locate_in_span_map(const SpanMap& map, const UserBookProgressRow& progress,
                                                          const UserBookFileProgressRow* file_progress,
                                                          const epub_cfi::ChapterPosition* position) {
    if (map.chapters.empty()) return std::nullopt;
    std::optional<double> chapter_percent;
    // The stored in-chapter percentage goes before the one computed from the CFI, whereas for the
    // href below the CFI's goes first.
    if (file_progress && file_progress->content_source_progress_percent) {
        chapter_percent = file_progress->content_source_progress_percent;
    } else if (position) {
        chapter_percent = position->percent;
    }
    std::optional<double> book_percent =
        file_progress && file_progress->progress_percent ? file_progress->progress_percent : progress.epub_progress_percent;

    std::optional<std::string> href;
    if (position && present(position->href)) href = position->href;
    else if (file_progress && present(file_progress->position_href)) href = file_progress->position_href;
    else if (present(progress.epub_progress_href)) href = progress.epub_progress_href;

    const SpanMapChapter* chosen = nullptr;
    if (href) {
        const std::string n = epub_cfi::normalize_entry_path(*href);
        // The leading slash makes the suffix match whole path segments: "ch1.xhtml" finds
        // "text/ch1.xhtml" but not "text/branch1.xhtml".
        const std::string suffix = "/" + n;
        bool best_exact = false;
        std::size_t best_length = 0;
        for (const auto& chapter : map.chapters) {
            const bool exact = chapter.normalized_href == n;
            if (!exact && !chapter.normalized_href.ends_with(suffix)) continue;
            const std::size_t length = chapter.normalized_href.size();
            // ">=": on a full tie the later chapter wins.
            if (!chosen || std::pair(exact, length) >= std::pair(best_exact, best_length)) {
                chosen = &chapter;
                best_exact = exact;
                best_length = length;
            }
        }
    }
    if (!chosen) {
        // Reached when there was no href or none of the chapters matched it; the book percentage
        // is then the only clue left.
        if (!book_percent) return std::nullopt;
        if (map.chapters.size() == 1) {
            chosen = &map.chapters.front();
        } else {
            // The distance is zero inside a chapter's range and otherwise runs to its nearer edge.
            // With ranges 0 to 0.40 and 0.45 to 1, a book at 42% is 0.02 from the first and 0.03
            // from the second, so the first is taken. On a tie the earlier chapter stays.
            const double t = *book_percent / 100.0;
            double best = 0;
            for (const auto& chapter : map.chapters) {
                double distance = 0;
                if (t < chapter.global_start_progress) distance = chapter.global_start_progress - t;
                else if (t > chapter.global_end_progress) distance = t - chapter.global_end_progress;
                if (!chosen || distance < best) {
                    chosen = &chapter;
                    best = distance;
                }
            }
        }
    }
    std::optional<double> p = chapter_percent;
    if (!p && book_percent) {
        // Rescales the book percentage to the chapter: 25% of the book in a chapter from 0.2 to
        // 0.4 gives 25% of the chapter. If the href chose a chapter the book percentage lies
        // outside of, the result leaves 0 to 100; at 50% the same chapter gives 150. A chapter
        // without width counts as its start, which avoids dividing by zero.
        const double width = chosen->global_end_progress - chosen->global_start_progress;
        p = width > 0 ? (*book_percent / 100.0 - chosen->global_start_progress) / width * 100.0 : 0.0;
    }
    if (chosen->spans.empty()) return std::nullopt;
    // The first marker stands when no percentage is known, so the device at least opens the right
    // chapter.
    const SpanMarker* marker = &chosen->spans.front();
    if (p && chosen->spans.size() > 1) {
        double best = std::abs(marker->progression - *p / 100.0);
        for (const auto& span : chosen->spans) {
            // At 25%, markers at 0.1 and 0.3 are 0.15 and 0.05 away, so the second wins. The
            // strict comparison keeps the earlier marker on a tie, and a percentage beyond 100
            // lands on the marker furthest into the chapter.
            const double distance = std::abs(span.progression - *p / 100.0);
            if (distance < best) {
                best = distance;
                marker = &span;
            }
        }
    }
    return DerivedBookmarkLocation{p, marker->id, chosen->source_href, "KoboSpan"};
}

// Uses only what the device reported, with its receipt time as the time of change. The fallback
// time steps in only when that time gives no timestamp, and the location is left out unless the
// device sent one.
CurrentBookmark kobo_bookmark(const UserBookProgressRow& progress,
                                             const UserBookFileProgressRow* file_progress,
                                             const std::optional<std::string>& fallback) {
    CurrentBookmark bookmark;
    bookmark.progress_percent = as_integer(progress.kobo_progress_percent);
    if (file_progress) bookmark.content_source_progress_percent = as_integer(file_progress->content_source_progress_percent);
    bookmark.last_modified = reading_state::to_kobo_timestamp(progress.kobo_progress_received_time);
    if (!bookmark.last_modified) bookmark.last_modified = fallback;
    if (progress.kobo_location) {
        bookmark.location =
            BookmarkLocation{progress.kobo_location, progress.kobo_location_type, progress.kobo_location_source};
    }
    return bookmark;
}

CurrentBookmark web_reader_bookmark(const UserBookProgressRow& progress,
                                                   const UserBookFileProgressRow* file_progress,
                                                   const DerivedBookmarkLocation* location,
                                                   const std::optional<std::string>& fallback) {
    CurrentBookmark bookmark;
    bookmark.progress_percent = as_integer(progress.epub_progress_percent);
    // The derived chapter percentage is preferred so that it agrees with the marker sent along;
    // without it the stored one is used.
    if (location && location->chapter_percent) {
        bookmark.content_source_progress_percent = as_integer(location->chapter_percent);
    } else if (file_progress) {
        bookmark.content_source_progress_percent = as_integer(file_progress->content_source_progress_percent);
    }
    bookmark.last_modified = reading_state::to_kobo_timestamp(progress.last_read_time);
    if (!bookmark.last_modified) bookmark.last_modified = fallback;
    if (location) bookmark.location = BookmarkLocation{location->value, location->type, location->source};
    return bookmark;
}

// The web reader needs both a percentage and a readable time to win. A device time that is absent
// or unreadable loses to it, and equal times leave the device's report in force.
bool web_reader_is_newer(const UserBookProgressRow& progress, bool two_way) {
    if (!two_way || !progress.epub_progress_percent) return false;
    const auto web = reading_state::parse_timestamp(progress.last_read_time);
    if (!web) return false;
    const auto device = reading_state::parse_timestamp(progress.kobo_progress_received_time);
    return !device || *web > *device;
}

namespace {
// A map of an older version of the file would point at markers the device does not have.
std::optional<SpanMap> current_span_map(const BookFileRow& file, std::string_view file_hash, std::string_view text) {
    if (!file.current_hash || file_hash != *file.current_hash) return std::nullopt;
    return read_span_map(text);
}
}  // namespace

std::optional<SpanMap> stored_span_map(core::db::Connection& c, const BookFileRow& file) {
    if (!may_have_span_map(file)) return std::nullopt;
    const auto row = core::repository::kobo_state::find_span_map(c, file.id);
    if (!row || !row->file_hash) return std::nullopt;
    return current_span_map(file, *row->file_hash, row->span_map_json);
}

SpanMapCache stored_span_maps(core::db::Connection& c, std::span<const BookFileRow* const> files) {
    SpanMapCache out;
    std::vector<std::int64_t> ids;
    for (const BookFileRow* file : files) {
        // Entered before any filtering, so files that cannot have a map, or turn out to have no
        // row, are still recorded as looked up.
        out.emplace(file->id, std::nullopt);
        if (may_have_span_map(*file)) ids.push_back(file->id);
    }
    if (ids.empty()) return out;
    // The same file may be given more than once; sorting brings equal ids together so that each is
    // queried once.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::map<std::int64_t, const BookFileRow*> by_id;
    for (const BookFileRow* file : files) by_id.emplace(file->id, file);
    core::db::for_each_id_chunk(ids, [&](std::span<const std::int64_t> chunk) {
        for (const auto& [id, row] : core::repository::kobo_span_map::find_by_book_files(c, chunk)) {
            // Replaces the empty entry made above; it stays empty if the hash differs or the text
            // does not read.
            out[id] = current_span_map(*by_id.at(id), row.file_hash, row.span_map_json);
        }
    });
    return out;
}

// The references and pointers are not copied into the task, so what they refer to must live until
// it has been awaited.
runtime::Task<std::optional<DerivedBookmarkLocation>> derive_location(const core::db::Database& db,
                                                                      core::blob::BlobStoreHandle store,
                                                                      const UserBookProgressRow& progress,
                                                                      const BookFileRow* file,
                                                                      const UserBookFileProgressRow* file_progress,
                                                                      const SpanMapCache* cache) {
    using core::models::enums::BookFileType;
    if (!file || file->book_type != BookFileType::Epub || file->fixed_layout) co_return std::nullopt;
    std::optional<SpanMap> looked_up;
    const SpanMap* map = nullptr;
    // Without a cache this iterator is a placeholder; the condition below tests the cache first
    // and so never compares it.
    const auto found = cache ? cache->find(file->id) : SpanMapCache::const_iterator{};
    if (cache && found != cache->end()) {
        // An empty cached entry leaves the map null and ends the search below without a query.
        // Otherwise the pointer leads into the cache, which must stay unchanged while this task
        // runs.
        if (found->second) map = &*found->second;
    } else if (present(file->current_hash)) {
        try {
            looked_up = co_await db.read([file](core::db::Connection& c) { return stored_span_map(c, *file); });
        } catch (const std::exception&) {
            co_return std::nullopt;
        }
        if (looked_up) map = &*looked_up;
    }
    if (!map || map->chapters.empty()) co_return std::nullopt;

    std::optional<std::string> cfi;
    // The CFI stored for this file goes before the one stored for the book.
    if (file_progress && usable_cfi(file_progress->progress)) cfi = file_progress->progress;
    else if (usable_cfi(progress.epub_progress)) cfi = progress.epub_progress;

    std::optional<epub_cfi::ChapterPosition> position;
    // Without a CFI or a store the position stays empty, and the stored hrefs and percentages
    // still have to lead to a chapter.
    if (cfi && store) {
        std::optional<std::filesystem::path> local;
        try {
            auto resolving = content::resolve_local_file(*store, *file);
            local = co_await std::move(resolving);
        } catch (const std::exception& e) {
            log::debug(log_target, "Failed to derive chapter position from CFI",
                       {{"book_file_id", file->id}, {"error", e.what()}});
        }
        if (local) {
            try {
                // The device's user's file work: their share, never a thread the catalogue needs.
                auto job = [path = *local, text = *cfi] { return epub_cfi::chapter_position_from_cfi(path, text); };
                position = co_await runtime::file_work(std::move(job), runtime::FileWorkFor({}, progress.user_id));
            } catch (const std::exception&) {
                position.reset();
            }
        }
    }
    co_return locate_in_span_map(*map, progress, file_progress, position ? &*position : nullptr);
}

runtime::Task<CurrentBookmark> build_reading_state(const core::db::Database& db,
                                                                  core::blob::BlobStoreHandle store,
                                                                  const UserBookProgressRow& progress,
                                                                  const BookFileRow* file,
                                                                  const UserBookFileProgressRow* file_progress,
                                                                  bool two_way,
                                                                  const std::optional<std::string>& fallback,
                                                                  const SpanMapCache* cache) {
    // Returns before anything is looked up, so a device that is up to date costs no query and no
    // file access.
    if (!web_reader_is_newer(progress, two_way)) co_return kobo_bookmark(progress, file_progress, fallback);
    auto deriving = derive_location(db, std::move(store), progress, file, file_progress, cache);
    const auto location = co_await std::move(deriving);
    co_return web_reader_bookmark(progress, file_progress, location ? &*location : nullptr, fallback);
}

}  // namespace folioark::service::kobo::bookmark_location
