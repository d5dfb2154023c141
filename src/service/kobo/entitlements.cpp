#include "service/kobo/entitlements.hpp"

#include "service/kobo/kobo_time.hpp"
#include "service/kobo/bookmark_location.hpp"
#include "service/kobo/conversion.hpp"
#include "service/kobo/converted_cache.hpp"
#include "service/kobo/kobo_shelf.hpp"

#include "core/db/id_chunks.hpp"
#include "core/query/magic_shelf_budget.hpp"
#include "core/query/magic_shelf_filter.hpp"
#include "core/query/sql_text.hpp"
#include "core/error/error_text.hpp"
#include "core/repository/app_settings.hpp"
#include "core/repository/book.hpp"
#include "core/repository/book_metadata.hpp"
#include "core/repository/kobo_reading_state.hpp"
#include "core/repository/magic_shelf.hpp"
#include "core/repository/shelf.hpp"
#include "core/repository/user_book_file_progress.hpp"
#include "platform/runtime/places.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/json/read.hpp"
#include "platform/json/text_util.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/file_work.hpp"
#include "platform/runtime/busy.hpp"
#include "platform/runtime/shared_places.hpp"
#include "service/content/content_resolver.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cmath>
#include <algorithm>
#include <chrono>
#include <span>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <unordered_map>

namespace folioark::service::kobo::entitlements {

namespace {

using models::enums::BookFileType;
using models::enums::ReadStatus;
using nlohmann::json;
namespace repo = repository;

// Whole megabytes after truncation, as the download compares them.
std::optional<std::uint64_t> size_in_mb(const repo::book_file::BookFileRow& file) {
    if (!file.file_size_kb || *file.file_size_kb < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*file.file_size_kb) / 1024;
}

json location_value(const BookmarkLocation& l) {
    json out = json::object();
    if (l.value) out["Value"] = *l.value;
    if (l.type) out["Type"] = *l.type;
    if (l.source) out["Source"] = *l.source;
    return out;
}

json bookmark_value(const CurrentBookmark& b) {
    json out = json::object();
    if (b.last_modified) out["LastModified"] = *b.last_modified;
    if (b.progress_percent) out["ProgressPercent"] = *b.progress_percent;
    if (b.content_source_progress_percent) out["ContentSourceProgressPercent"] = *b.content_source_progress_percent;
    if (b.location) out["Location"] = location_value(*b.location);
    return out;
}

json status_value(const StatusInfo& s) {
    json out = json::object();
    if (s.last_modified) out["LastModified"] = *s.last_modified;
    if (s.status) out["Status"] = *s.status;
    if (s.times_started_reading) out["TimesStartedReading"] = *s.times_started_reading;
    if (s.last_time_started_reading) out["LastTimeStartedReading"] = *s.last_time_started_reading;
    if (s.last_time_finished) out["LastTimeFinished"] = *s.last_time_finished;
    return out;
}

json statistics_value(const Statistics& s) {
    json out = json::object();
    if (s.last_modified) out["LastModified"] = *s.last_modified;
    if (s.spent_reading_minutes) out["SpentReadingMinutes"] = *s.spent_reading_minutes;
    if (s.remaining_time_minutes) out["RemainingTimeMinutes"] = *s.remaining_time_minutes;
    return out;
}

template <class T>
std::optional<T> read_stored(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return folioark::json::try_read_json<T>(*text);
}

// A JSON number from a double; the writer gives non-finite values as null.
json number_value(double value) { return json(value); }

json fixed_metadata(const std::string& id) {
    json md = json::object();
    md["RevisionId"] = id;
    md["CrossRevisionId"] = id;
    md["EntitlementId"] = id;
    md["WorkId"] = id;
    md["Contributors"] = json::array();
    md["ContributorRoles"] = json::array();
    md["DownloadUrls"] = json::array();
    md["Categories"] = json::array();
    md["ExternalIds"] = json::array();
    md["CurrentDisplayPrice"] = json{{"TotalAmount", number_value(0.0)}, {"CurrencyCode", "USD"}};
    md["CurrentLoveDisplayPrice"] = json{{"TotalAmount", number_value(0.0)}};
    md["IsSocialEnabled"] = true;
    md["IsPreOrder"] = false;
    md["IsInternetArchive"] = false;
    md["IsEligibleForKoboLove"] = false;
    md["PhoneticPronunciations"] = json::object();
    return md;
}

json entitlement_value(const std::string& id, const std::string& now, bool removed) {
    return json{{"Id", id},
                {"RevisionId", id},
                {"CrossRevisionId", id},
                {"Status", "Active"},
                {"Accessibility", "Full"},
                {"Created", now},
                {"LastModified", now},
                {"OriginCategory", "Imported"},
                {"IsRemoved", removed},
                {"IsHiddenFromArchive", false},
                {"IsLocked", false},
                {"ActivePeriod", json{{"From", now}}}};
}

// What the page's statements give for one book; pointers into the page's rows.
struct BookRows {
    const repo::book_metadata::BookMetadataRow* metadata = nullptr;
    std::span<const repo::book_file::BookFileRow> files;  // by id
    std::vector<std::string> authors;                       // by name, ignoring letter case
    const repo::KoboReadingStateRow* stored = nullptr;
    const repo::UserBookProgressRow* progress = nullptr;
    bool has_book_file = false;
    const repo::book_file::BookFileRow* primary = nullptr;  // the first book file, when it is an EPUB
    const repo::UserBookFileProgressRow* file_progress = nullptr;
};

// A bookmark that follows the web reader: its location needs the book's file, which cannot be
// read inside the page's database read, so it is built once the read is over.
struct PendingBookmark {
    std::size_t payload = 0;
    repo::UserBookProgressRow progress;
    std::optional<repo::book_file::BookFileRow> file;
    std::optional<repo::UserBookFileProgressRow> file_progress;
    std::optional<std::string> now;
};

struct PageRead {
    std::vector<std::pair<std::int64_t, json>> payloads;
    std::vector<PendingBookmark> pending;
    bookmark_location::SpanMapCache span_maps;
    models::KoboSettings settings;
    // The payloads (by index) whose first book file the download converts, with that file.
    std::vector<std::pair<std::size_t, repo::book_file::BookFileRow>> converted;
};

// The reading state of a payload, or none. `pending_now` is set (to the state's time) when the
// bookmark follows the web reader; the state then carries that bookmark without a location
// until it is resolved.
std::optional<KoboReadingStateDto> entitlement_reading_state(const DeviceContext& device, const BookRows& rows,
                                                             const std::string& id,
                                                             std::optional<std::string>& pending_now) {
    const std::string now = rfc3339_now();
    const auto* stored = rows.stored;
    const auto* progress = rows.progress;
    std::optional<CurrentBookmark> stored_bookmark;
    if (stored) stored_bookmark = read_stored<CurrentBookmark>(stored->current_bookmark_json);

    std::optional<CurrentBookmark> bookmark;
    pending_now.reset();
    if (progress && device.two_way && web_progress_is_newer(*progress, true)) {
        bookmark = bookmark_location::web_reader_bookmark(*progress, rows.file_progress, nullptr, now);
        pending_now = now;
    } else if (stored_bookmark) {
        bookmark = stored_bookmark;
    } else if (progress && (progress->kobo_progress_percent || (device.two_way && progress->epub_progress_percent))) {
        bookmark = bookmark_location::kobo_bookmark(*progress, rows.file_progress, now);
    }
    if (!stored && !bookmark) return std::nullopt;

    KoboReadingStateDto state;
    state.entitlement_id = stored ? stored->entitlement_id : id;
    if (stored) {
        state.created = stored->created;
        state.last_modified = stored->last_modified;
        state.priority_timestamp = stored->priority_timestamp;
    } else {
        state.created = now;
        state.last_modified = now;
        state.priority_timestamp = now;
    }
    if (progress) state.status_info = kobo_read_status(*progress, now);
    else if (stored) state.status_info = read_stored<StatusInfo>(stored->status_info_json);
    if (stored) state.statistics = read_stored<Statistics>(stored->statistics_json);
    if (bookmark) state.current_bookmark = std::move(bookmark);
    else state.current_bookmark = CurrentBookmark{now, {}, {}, {}};
    return state;
}

json entitlement_payload(const DeviceContext& device, const models::KoboSettings& settings, std::int64_t book_id,
                         const BookRows& rows, std::optional<std::string>& pending_now) {
    const auto* metadata = rows.metadata;
    const std::string id = std::to_string(book_id);
    json md = fixed_metadata(id);
    md["DownloadUrls"] = download_urls(rows.files, settings, device.base_url, device.token, book_id);
    const std::string title = metadata ? metadata->title : "Book " + id;
    md["Title"] = title;
    md["Language"] = metadata && metadata->language ? *metadata->language : std::string("en");
    if (metadata) {
        if (metadata->subtitle) md["Subtitle"] = *metadata->subtitle;
        if (metadata->description) md["Description"] = *metadata->description;
        if (metadata->published_date) md["PublicationDate"] = *metadata->published_date;
        if (metadata->isbn_13) md["Isbn"] = *metadata->isbn_13;
        if (metadata->publisher) md["Publisher"] = json{{"Name", *metadata->publisher}, {"Imprint", *metadata->publisher}};
        if (metadata->series_name) {
            const double number = metadata->series_number.value_or(0.0);
            md["Series"] = json{{"Id", crypto::to_hex(crypto::md5(*metadata->series_name))},
                                {"Name", *metadata->series_name},
                                {"Number", metadata->series_number ? series_number_text(number) : std::string("0")},
                                {"NumberFloat", number_value(number)}};
        }
    }
    md["Slug"] = slug(title);
    md["CoverImageId"] = id;
    for (const auto& name : rows.authors) {
        md["Contributors"].push_back(name);
        md["ContributorRoles"].push_back(json{{"Name", name}});
    }
    md["Genre"] = std::string(default_category);
    md["Categories"].push_back(std::string(default_category));

    json payload{{"BookEntitlement", entitlement_value(id, rfc3339_now(), false)}, {"BookMetadata", std::move(md)}};
    if (const auto state = entitlement_reading_state(device, rows, id, pending_now)) {
        payload["ReadingState"] = to_json_value(*state);
    }
    return payload;
}

// The payloads of up to one id chunk of books, from one statement per kind of row.
void read_piece(db::Connection& c, const DeviceContext& device, const models::KoboSettings& settings,
                std::span<const std::int64_t> book_ids, PageRead& page) {
    const auto live = repo::book::find_live_ids_among(c, book_ids);
    if (live.empty()) return;
    const std::unordered_set<std::int64_t> live_set(live.begin(), live.end());
    const auto metadata = repo::book_metadata::find_by_book_ids(c, live);
    const auto files = repo::book_file::find_by_books(c, live);
    const auto authors = repo::book_metadata::find_authors_for_books(c, live);
    std::vector<std::string> entitlement_ids;
    entitlement_ids.reserve(live.size());
    for (const std::int64_t id : live) entitlement_ids.push_back(std::to_string(id));
    const auto stored = repo::kobo_reading_state::find_for_entitlements(c, device.user_id, entitlement_ids);
    const auto progress = repo::user_book_progress::find_for_books(c, device.user_id, live);

    std::unordered_map<std::int64_t, BookRows> rows;
    for (const auto& m : metadata) rows[m.book_id].metadata = &m;
    // Ordered by book, so each book's files are one run of the list.
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& f = files[i];
        auto& r = rows[f.book_id];
        if (r.files.empty()) r.files = std::span(files).subspan(i, 1);
        else r.files = std::span(r.files.data(), r.files.size() + 1);
        // The primary file is the first book file; it counts only when it is an EPUB.
        if (f.is_book && !r.has_book_file) {
            r.has_book_file = true;
            if (f.book_type == BookFileType::Epub) r.primary = &f;
        }
    }
    for (const auto& [book, author] : authors) rows[book].authors.push_back(author.name.value_or(""));
    for (const auto& s : stored) {
        // Entitlement ids of this page are the decimal book ids, so the text reads back exactly.
        rows[std::stoll(s.entitlement_id)].stored = &s;
    }
    for (const auto& p : progress) rows[p.book_id].progress = &p;

    std::vector<std::int64_t> primary_ids;
    for (const auto& [book, r] : rows) {
        if (r.primary) primary_ids.push_back(r.primary->id);
    }
    std::sort(primary_ids.begin(), primary_ids.end());
    const auto file_progress = repo::user_book_file_progress::find_for_files(c, device.user_id, primary_ids);
    std::unordered_map<std::int64_t, const repo::UserBookFileProgressRow*> progress_by_file;
    for (const auto& fp : file_progress) progress_by_file.emplace(fp.book_file_id, &fp);

    std::vector<const repo::book_file::BookFileRow*> pending_files;
    for (const std::int64_t book_id : book_ids) {
        if (!live_set.contains(book_id)) continue;
        BookRows& r = rows[book_id];
        if (r.primary) {
            if (auto found = progress_by_file.find(r.primary->id); found != progress_by_file.end()) {
                r.file_progress = found->second;
            }
        }
        std::optional<std::string> pending_now;
        page.payloads.emplace_back(book_id, entitlement_payload(device, settings, book_id, r, pending_now));
        const auto first = std::find_if(r.files.begin(), r.files.end(), [](const auto& f) { return f.is_book; });
        if (first != r.files.end() && converted_cache::plan_conversion(*first, settings).converts()) {
            page.converted.emplace_back(page.payloads.size() - 1, *first);
        }
        if (pending_now) {
            PendingBookmark p;
            p.payload = page.payloads.size() - 1;
            p.progress = *r.progress;
            if (r.primary) {
                p.file = *r.primary;
                pending_files.push_back(r.primary);
            }
            if (r.file_progress) p.file_progress = *r.file_progress;
            p.now = std::move(pending_now);
            page.pending.push_back(std::move(p));
        }
    }
    for (auto& [id, map] : bookmark_location::stored_span_maps(c, pending_files)) page.span_maps[id] = std::move(map);
}

}  // namespace

models::KoboSettings load_settings_or_default(db::Connection& c) {
    try {
        return models::KoboSettings::from_settings_map(repo::app_settings::get_category(c, "kobo_conversion"));
    } catch (const std::exception&) {
        return models::KoboSettings{};
    }
}

std::string download_format(const repo::book_file::BookFileRow& file, const models::KoboSettings& settings) {
    const auto mb = size_in_mb(file);
    switch (file.book_type) {
        case BookFileType::Pdf: return "PDF";
        case BookFileType::Epub:
            if (file.fixed_layout) return "EPUB3FL";
            if (mb && settings.convert_to_kepub && *mb <= settings.conversion_limit_in_mb) return "KEPUB";
            return "EPUB3";
        case BookFileType::Cbx:
            if (mb && settings.convert_cbx_to_epub && *mb <= settings.conversion_limit_in_mb_for_cbx) {
                return settings.convert_to_kepub ? "KEPUB" : "EPUB3";
            }
            return "CBZ";
        default: return "UNKNOWN";
    }
}

json download_urls(std::span<const repo::book_file::BookFileRow> files, const models::KoboSettings& settings,
                   std::string_view base_url, std::string_view token, std::int64_t book_id) {
    json out = json::array();
    const std::string url =
        std::string(base_url) + "/api/kobo/" + std::string(token) + "/v1/books/" + std::to_string(book_id) + "/download";
    for (const auto& file : files) {
        if (!file.is_book) continue;
        std::int64_t size = 0;
        if (file.file_size_bytes) size = *file.file_size_bytes;
        else if (file.file_size_kb) size = *file.file_size_kb * 1024;
        out.push_back(json{{"DrmType", "None"},
                           {"Format", download_format(file, settings)},
                           {"Url", url},
                           {"Size", size},
                           {"Platform", "Generic"}});
    }
    return out;
}

namespace {

// A converted file the download will send, not in the cache yet (`index` into the queries).
struct Missing {
    std::size_t index = 0;
    std::string name;
    converted_cache::ConversionPlan plan;
};

// Sets the sizes of the converted files already in the cache; gives the others.
runtime::Task<std::vector<Missing>> look_up_sizes(const std::filesystem::path& cache_root,
                                                  const models::KoboSettings& settings, std::vector<SentSizeQuery>& books) {
    struct Look {
        std::size_t index = 0;
        std::string name;
        converted_cache::ConversionPlan plan;
    };
    std::vector<Look> looks;
    std::optional<std::string> version;
    for (std::size_t i = 0; i < books.size(); ++i) {
        const auto& book = books[i];
        if (!book.urls || !book.urls->is_array() || book.urls->empty() || !book.file.is_book) continue;
        const auto plan = converted_cache::plan_conversion(book.file, settings);
        if (!plan.converts()) continue;
        if (!version) version = co_await conversion::converter_version();
        looks.push_back({i, converted_cache::artifact_file_name(book.file, settings, *version, plan), plan});
    }
    std::vector<Missing> missing;
    if (looks.empty()) co_return missing;
    const std::filesystem::path dir = cache_root / "conversions" / "artifacts";
    auto sizes = [&looks, &dir] {
        std::vector<std::optional<std::uintmax_t>> out;
        for (const auto& look : looks) {
            std::error_code ec;
            const auto size = std::filesystem::file_size(dir / look.name, ec);
            out.push_back(ec ? std::nullopt : std::optional<std::uintmax_t>(size));
        }
        return out;
    };
    std::vector<std::optional<std::uintmax_t>> found;
    try {
        found = co_await runtime::blocking(std::move(sizes));
    } catch (const std::exception&) {
        co_return missing;
    }
    for (std::size_t i = 0; i < looks.size(); ++i) {
        if (found[i]) {
            books[looks[i].index].urls->front()["Size"] = static_cast<std::int64_t>(*found[i]);
        } else {
            missing.push_back({looks[i].index, std::move(looks[i].name), looks[i].plan});
        }
    }
    co_return missing;
}

// A converted file built before its first download, so that a sync can tell its size. One per
// file name for the whole process: the syncs of every device of every user that meet the book
// wait on the same build.
struct Ahead {
    bool finished = false;  // under ahead_guard()
    // Not built: its user's share of the builds' queue was full (under ahead_guard()).
    bool refused = false;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// The records of the builds started ahead and not yet told. The builds at once are the
// kobo-build-ahead row's (its places, and its queue served in turn by user, which refuses a
// user's build past its share); the records only follow them, as many as the row holds running
// and waiting, so that the row, not the order of arrival, decides which build goes. Past them
// (builds started faster than they take their turn) a sync leaves the book to a later one.
std::size_t most_builds_ahead() {
    const auto& row = runtime::place_row(runtime::Place::KoboBuildAhead);
    return row.whole + row.queue;
}
// While a build is younger than this, a sync that leaves its book out asks the device to come
// back at once (a slow converter on a small machine takes that long for a large book); past it,
// the book is left to the device's next sync.
constexpr std::chrono::seconds kAskAgainWhileBuilding{60};
// How often a sync looks whether the page's builds have ended, while it waits for them.
constexpr std::chrono::milliseconds kRoundWaitStep{50};

std::mutex& ahead_guard() {
    static std::mutex guard;
    return guard;
}
std::unordered_map<std::string, std::shared_ptr<Ahead>>& aheads() {
    static auto* map = new std::unordered_map<std::string, std::shared_ptr<Ahead>>();
    return *map;
}

// The artifact the download will send, built through the download's own path (its key lock,
// its file-work share for `user`, its converter bounds, and its failure rule: a conversion that
// fails leaves the original file as the artifact).
runtime::Task<void> build_artifact(const db::Database& db, core::blob::BlobStoreHandle store,
                                   repo::book_file::BookFileRow file, models::KoboSettings settings,
                                   converted_cache::ConversionPlan plan, std::string name, std::int64_t user) {
    const auto raw = co_await content::resolve_local_file(*store, file);
    converted_cache::ArtifactRequest request{.raw_path = raw,
                                             .file = file,
                                             .plan = plan,
                                             .hyphenate = settings.force_enable_hyphenation,
                                             .quality = settings.conversion_image_compression_percentage,
                                             .client_gone = {},
                                             .user = user};
    (void)co_await converted_cache::get_or_build_artifact(db, store->cache_dir, request, std::move(name));
}

runtime::Task<void> build_ahead(const db::Database& db, core::blob::BlobStoreHandle store,
                                repo::book_file::BookFileRow file, models::KoboSettings settings,
                                converted_cache::ConversionPlan plan, std::string name, std::int64_t user,
                                std::shared_ptr<Ahead> ahead) {
    std::exception_ptr failure;
    bool refused = false;
    try {
        // Past the user's share of the queue the build is not started: its book waits for a
        // later sync, and another user's builds keep their turn.
        auto taking = build_ahead_places().take(runtime::CallerKey::user(user));
        const runtime::SharedPlace place = co_await std::move(taking);
        auto building = build_artifact(db, std::move(store), file, std::move(settings), plan, std::move(name), user);
        failure = co_await runtime::failure_of(std::move(building));
    } catch (const runtime::ServerBusy& e) {
        refused = true;
        log::debug(kTarget, "A converted file was not built ahead of its download", {{"book_id", file.book_id}, {"why", e.what()}});
    }
    if (failure) {
        log::warn(kTarget, "Could not build the converted file ahead of its download",
                  {{"book_id", file.book_id}, {"error", runtime::error_text(failure)}});
    }
    std::lock_guard lock(ahead_guard());
    ahead->finished = true;
    ahead->refused = refused;
}

// The build of `name`, joined or started; nullptr when too many are under way.
runtime::Task<std::shared_ptr<Ahead>> join_or_start(const db::Database& db, const core::blob::BlobStoreHandle& store,
                                                    const repo::book_file::BookFileRow& file,
                                                    const models::KoboSettings& settings, const Missing& missing,
                                                    std::int64_t user) {
    std::shared_ptr<Ahead> ahead;
    {
        std::lock_guard lock(ahead_guard());
        auto& map = aheads();
        if (auto it = map.find(missing.name); it != map.end()) {
            co_return it->second;
        }
        if (map.size() >= most_builds_ahead()) std::erase_if(map, [](const auto& entry) { return entry.second->finished; });
        if (map.size() >= most_builds_ahead()) co_return nullptr;
        ahead = std::make_shared<Ahead>();
        map.emplace(missing.name, ahead);
    }
    // No client waits for the build: it waits in turn, in the store's shares of its caller.
    runtime::spawn(co_await boost::asio::this_coro::executor,
                   build_ahead(db, store->for_task(store->caller().key), file, settings, missing.plan, missing.name, user, ahead),
                   "kobo build ahead");
    co_return ahead;
}

void forget(const std::string& name) {
    std::lock_guard lock(ahead_guard());
    aheads().erase(name);
}

bool finished(const Ahead& ahead) {
    std::lock_guard lock(ahead_guard());
    return ahead.finished;
}

bool refused(const Ahead& ahead) {
    std::lock_guard lock(ahead_guard());
    return ahead.refused;
}

// Tells the sizes of what the downloads of `books` will send. A converted file not in the cache
// yet is built, ahead of the download, and waited for kRoundWait at most (within the page's
// wait, with `page`); with `left_out`, a book whose build has not ended by then is named there
// instead (its entry untold), and the page's `ask_again_now` says whether the build of one of
// them is younger than kAskAgainWhileBuilding.
runtime::Task<void> tell_or_leave_out(const db::Database& db, const core::blob::BlobStoreHandle& store,
                                      const models::KoboSettings& settings, std::int64_t user,
                                      std::vector<SentSizeQuery>& books, std::vector<std::size_t>* left_out,
                                      LeftOut* page) {
    auto missing = co_await look_up_sizes(store->cache_dir, settings, books);
    if (missing.empty()) co_return;
    std::vector<std::pair<const Missing*, std::shared_ptr<Ahead>>> pending;
    for (const auto& m : missing) {
        auto joining = join_or_start(db, store, books[m.index].file, settings, m, user);
        auto ahead = co_await std::move(joining);
        if (!ahead) {
            // Too many builds under way: this one waits for a later sync (or is told as the
            // stored file is), rather than this sync for a converter.
            if (left_out) left_out->push_back(m.index);
            continue;
        }
        pending.emplace_back(&m, std::move(ahead));
    }
    const auto all_finished = [&pending] {
        return std::all_of(pending.begin(), pending.end(), [](const auto& p) { return finished(*p.second); });
    };
    if (!all_finished()) {
        auto until = std::chrono::steady_clock::now() + kRoundWait;
        if (page) until = page->waits_until ? *page->waits_until : *(page->waits_until = until);
        while (!all_finished() && std::chrono::steady_clock::now() < until) co_await runtime::sleep_for(kRoundWaitStep);
    }
    bool refused_any = false;
    for (const auto& [m, ahead] : pending) {
        if (finished(*ahead)) {
            forget(m->name);
            // Not started, past its user's share of the builds: the device asks again, as for a
            // build under way, so that the book is told in a later round once the user's builds
            // have made room (a sync that ended without it would never tell it).
            if (refused(*ahead) && left_out) {
                left_out->push_back(m->index);
                if (page) page->ask_again_now = true;
                refused_any = true;
            }
        } else if (left_out) {
            left_out->push_back(m->index);
            if (page && std::chrono::steady_clock::now() - ahead->started < kAskAgainWhileBuilding) page->ask_again_now = true;
        }
    }
    // A device asked again for a refused build comes back a round's wait later, not at once
    // (once a page).
    if (refused_any && !(page && page->refusal_waited)) {
        if (page) page->refusal_waited = true;
        co_await runtime::sleep_for(kRoundWait);
    }
    // Now in the cache, or given up on: the stored file is what the download then sends.
    (void)co_await look_up_sizes(store->cache_dir, settings, books);
}

}  // namespace

// One user's share of the file-work pool at once, so that the builds queue here rather than fill
// the pool's queue (each also takes its own user's share there). Never destroyed: a build may
// still run at exit.
runtime::SharedPlaces& build_ahead_places() {
    static auto* places = new std::shared_ptr<runtime::SharedPlaces>(runtime::make_places(runtime::Place::KoboBuildAhead));
    return **places;
}

runtime::Task<void> tell_sent_sizes(std::filesystem::path cache_root, models::KoboSettings settings,
                                    std::vector<SentSizeQuery> books) {
    (void)co_await look_up_sizes(cache_root, settings, books);
}

runtime::Task<void> tell_sizes_to_be_sent(const db::Database& db, core::blob::BlobStoreHandle store,
                                          models::KoboSettings settings, std::int64_t user,
                                          std::vector<SentSizeQuery> books) {
    if (!store) co_return;
    co_await tell_or_leave_out(db, store, settings, user, books, nullptr, nullptr);
}

std::string slug(std::string_view title) {
    const std::string lower = text::to_lower(title);
    std::string out;
    out.reserve(lower.size());
    std::size_t i = 0;
    while (i < lower.size()) {
        const std::size_t start = i;
        const int cp = text::next_code_point(lower, i);
        if (i == start) ++i;
        if (cp == '-' || (cp >= 0 && text::is_alphanumeric(static_cast<char32_t>(cp)))) {
            out.append(lower, start, i - start);
        } else {
            out += '-';
        }
    }
    return out;
}

std::string series_number_text(double number) {
    if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 1e15) {
        return std::to_string(static_cast<std::int64_t>(number));
    }
    std::string text = folioark::json::shortest_text(number);
    return text;
}

json tag_items(std::span<const std::int64_t> book_ids, const VisibleSet& visible) {
    json out = json::array();
    if (visible.empty()) return out;
    for (const std::int64_t id : book_ids) {
        if (!visible.contains(id)) continue;
        out.push_back(json{{"RevisionId", std::to_string(id)}, {"Type", "ProductRevisionTagItem"}});
    }
    return out;
}

json build_tag_item(std::string_view id, std::string_view name, std::string_view created,
                    std::string_view last_modified, std::span<const std::int64_t> book_ids, const VisibleSet& visible) {
    json items = tag_items(book_ids, visible);
    const bool changed = !items.empty();
    json tag{{"Id", std::string(id)},
             {"Name", std::string(name)},
             {"Type", "UserTag"},
             {"Created", std::string(created)},
             {"LastModified", std::string(last_modified)},
             {"Items", std::move(items)}};
    return json{{changed ? "ChangedTag" : "DeletedTag", json{{"Tag", std::move(tag)}}}};
}

StatusInfo kobo_read_status(const repo::UserBookProgressRow& progress, std::string_view now) {
    StatusInfo out;
    out.last_modified = std::string(now);
    const auto status = progress.read_status.value_or(ReadStatus::Unset);
    switch (status) {
        case ReadStatus::Reading:
        case ReadStatus::ReReading:
        case ReadStatus::PartiallyRead:
        case ReadStatus::Paused:
            out.status = "Reading";
            out.times_started_reading = 1;
            break;
        case ReadStatus::Read:
            out.status = "Finished";
            out.times_started_reading = 1;
            out.last_time_finished = to_kobo_timestamp(progress.date_finished);
            break;
        default:
            out.status = "ReadyToRead";
            out.times_started_reading = 0;
            break;
    }
    return out;
}

bool status_changed(const repo::UserBookProgressRow& p) {
    if (!p.read_status_modified_time) return false;
    if (!p.kobo_status_sent_time) return true;
    return is_later(*p.read_status_modified_time, *p.kobo_status_sent_time);
}

bool device_progress_unsent(const repo::UserBookProgressRow& p) {
    if (!p.kobo_progress_received_time) return false;
    return !p.kobo_progress_sent_time || is_later(*p.kobo_progress_received_time, *p.kobo_progress_sent_time);
}

bool progress_changed(const repo::UserBookProgressRow& p, bool two_way) {
    if (device_progress_unsent(p)) return true;
    if (!two_way || !p.epub_progress_percent || !p.epub_progress) return false;
    // As the pending reading states are chosen: a web position never sent is pending whether or
    // not it has a time of reading.
    if (!p.kobo_progress_sent_time) return true;
    return p.last_read_time && is_later(*p.last_read_time, *p.kobo_progress_sent_time);
}

bool web_progress_is_newer(const repo::UserBookProgressRow& p, bool two_way) {
    if (!two_way || !p.epub_progress_percent || !p.last_read_time) return false;
    const auto read = parse_timestamp(p.last_read_time);
    if (!read) return false;
    const auto received = parse_timestamp(p.kobo_progress_received_time);
    return !received || *read > *received;
}

json reading_state_item(const KoboReadingStateDto& state) {
    return json{{"ChangedReadingState", json{{"ReadingState", to_json_value(state)}}}};
}

json to_json_value(const KoboReadingStateDto& state) {
    json out = json::object();
    out["EntitlementId"] = state.entitlement_id;
    if (state.created) out["Created"] = *state.created;
    if (state.last_modified) out["LastModified"] = *state.last_modified;
    if (state.priority_timestamp) out["PriorityTimestamp"] = *state.priority_timestamp;
    if (state.status_info) out["StatusInfo"] = status_value(*state.status_info);
    if (state.statistics) out["Statistics"] = statistics_value(*state.statistics);
    if (state.current_bookmark) out["CurrentBookmark"] = bookmark_value(*state.current_bookmark);
    return out;
}

runtime::Task<std::vector<std::pair<std::int64_t, json>>> build_entitlements(const db::Database& db,
                                                                             core::blob::BlobStoreHandle store,
                                                                             DeviceContext device,
                                                                             std::vector<std::int64_t> book_ids,
                                                                             LeftOut* left_out) {
    // Formats are announced as the download will serve them: no KEPUB without a converter.
    const bool converter = (co_await conversion::installed_converter()).has_value();
    PageRead page = co_await db.read([&](db::Connection& c) {
        PageRead out;
        const auto settings = conversion::as_served(device.settings ? *device.settings : load_settings_or_default(c), converter);
        db::for_each_id_chunk(book_ids, [&](std::span<const std::int64_t> piece) { read_piece(c, device, settings, piece, out); });
        out.settings = settings;
        return out;
    });
    std::unordered_set<std::size_t> untold;
    if (!page.converted.empty() && store) {
        std::vector<SentSizeQuery> queries;
        for (auto& [i, file] : page.converted) {
            queries.push_back({&page.payloads[i].second["BookMetadata"]["DownloadUrls"], std::move(file)});
        }
        std::vector<std::size_t> out;
        auto telling = tell_or_leave_out(db, store, page.settings, device.user_id, queries, left_out ? &out : nullptr,
                                         left_out);
        co_await std::move(telling);
        for (const std::size_t q : out) untold.insert(page.converted[q].first);
    }
    for (auto& p : page.pending) {
        if (untold.contains(p.payload)) continue;
        auto building = bookmark_location::build_reading_state(db, store, p.progress, p.file ? &*p.file : nullptr,
                                                               p.file_progress ? &*p.file_progress : nullptr,
                                                               device.two_way, p.now, &page.span_maps);
        const CurrentBookmark bookmark = co_await std::move(building);
        page.payloads[p.payload].second["ReadingState"]["CurrentBookmark"] = bookmark_value(bookmark);
    }
    if (untold.empty()) co_return std::move(page.payloads);
    std::vector<std::pair<std::int64_t, json>> told;
    for (std::size_t i = 0; i < page.payloads.size(); ++i) {
        if (untold.contains(i)) {
            left_out->ids.push_back(page.payloads[i].first);
        } else {
            told.push_back(std::move(page.payloads[i]));
        }
    }
    co_return told;
}

json removal_payload(std::int64_t book_id, bool cover, std::string_view now) {
    const std::string id = std::to_string(book_id);
    json md = fixed_metadata(id);
    md["Title"] = id;
    md["Slug"] = id;
    md["Genre"] = "";
    if (cover) md["CoverImageId"] = id;
    return json{{"BookEntitlement", entitlement_value(id, std::string(now), true)}, {"BookMetadata", std::move(md)}};
}

void visit_tags(db::Connection& c, std::int64_t user_id, const VisibleSet& visible,
                const std::function<bool(std::string_view id)>& skip,
                const std::function<bool(std::string id, json tag)>& take) {
    const std::string now = rfc3339_now();
    std::size_t taken = 0;
    const auto told = [&] { log::info(kTarget, "Synced " + std::to_string(taken) + " tags to Kobo"); };
    // A tag lists only books of the device's library, so each shelf's books are read from the
    // other side: the shelves of the device's books (one pass over them), not every book of every
    // shelf, which made each sync read all that other users had put on their public shelves.
    std::unordered_map<std::int64_t, std::vector<std::int64_t>> on_device;
    {
        std::vector<std::int64_t> ids(visible.begin(), visible.end());
        std::sort(ids.begin(), ids.end());
        db::for_each_id_chunk(ids, [&](std::span<const std::int64_t> piece) {
            auto st = c.prepare("SELECT shelf_id, book_id FROM book_shelf_mapping WHERE book_id IN (" +
                                core::query::placeholders(piece.size()) + ") ORDER BY book_id");
            int index = 0;
            for (const std::int64_t id : piece) st->bind_integer(++index, id);
            while (st->step()) {
                on_device[st->row().get<std::int64_t>(0)].push_back(st->row().get<std::int64_t>(1));
            }
        });
    }
    for (const auto& shelf : repo::shelf::find_visible(c, user_id)) {
        // The Kobo shelf itself is the device's library, not a collection on it.
        if (is_kobo_shelf(shelf, user_id)) continue;
        std::string id = "FA-S-" + std::to_string(shelf.id);
        if (skip(id)) continue;
        const auto books = on_device.find(shelf.id);
        const std::span<const std::int64_t> listed =
            books == on_device.end() ? std::span<const std::int64_t>() : std::span<const std::int64_t>(books->second);
        json tag = build_tag_item(id, shelf.name, now, now, listed, visible);
        if (!take(std::move(id), std::move(tag))) return told();
        ++taken;
    }
    // What other users' public shelves may cost this sync is bounded (see ShelfBudget): a
    // shelf past its bound is left out of this sync's collections, and logged. The sync's time
    // running out ends the collections with those read so far; the device leaving ends the sync.
    namespace budgets = core::query::magic_shelf_budget;
    const auto magic_shelves = repo::magic_shelf::find_visible(c, user_id);
    std::vector<std::int64_t> owners;
    std::vector<std::string> keys;
    for (const auto& magic : magic_shelves) {
        owners.push_back(magic.user_id);
        keys.push_back(budgets::shelf_key("kobo", magic.id, magic.user_id, magic.filter_json));
    }
    budgets::ShelfBudget budget(user_id, owners, keys);
    for (const std::size_t index : budget.order()) {
        const auto& magic = magic_shelves[index];
        std::string id = "FA-MS-" + std::to_string(magic.id);
        if (skip(id)) continue;
        // Left out for what it cost a short while ago: its rule is not even read.
        if (const auto cost = budgets::shared_costs().find(keys[index]); cost && cost->past_bound) {
            log::debug(kTarget, "Skipping magic shelf during Kobo tag generation",
                       {{"shelf", magic.name}, {"reason", std::string(budgets::describe(budgets::LeftOut::KnownCostly))}});
            continue;
        }
        const auto compiled = core::query::magic_shelf_filter::compile_filter_json(magic.filter_json, user_id, magic.user_id);
        std::vector<std::int64_t> books;
        if (compiled.where_clause) {
            std::string joins;
            for (const auto& join : compiled.joins) {
                if (!joins.empty()) joins += ' ';
                joins += join;
            }
            const std::string sql = "SELECT DISTINCT b.id FROM book b JOIN book_metadata bm ON b.id = bm.book_id " + joins +
                                    " WHERE COALESCE(b.deleted, 0) = 0 AND (" + *compiled.where_clause +
                                    ") ORDER BY b.id DESC LIMIT 250";
            try {
                auto read = budget.evaluate(
                    c, magic.user_id, [&] { return core::query::fetch_rows<std::int64_t>(c, sql, compiled.binds); },
                    keys[index]);
                if (!read.value) {
                    log::emit(read.why == budgets::LeftOut::KnownCostly ? log::Level::Debug : log::Level::Warn, kTarget,
                              "Skipping magic shelf during Kobo tag generation",
                              {{"shelf", magic.name}, {"reason", std::string(budgets::describe(read.why))}});
                    continue;
                }
                books = std::move(*read.value);
            } catch (const std::exception& e) {
                if (c.abandoned()) throw;
                if (c.past_deadline()) {
                    log::warn(kTarget, "Kobo collections cut short: the sync's time ran out", {{"shelf", magic.name}});
                    break;
                }
                log::warn(kTarget, "Skipping magic shelf during Kobo tag generation", {{"shelf", magic.name}, {"error", e.what()}});
                continue;
            }
        }
        const auto created = parse_timestamp(magic.created_at);
        const auto updated = parse_timestamp(magic.updated_at);
        json tag = build_tag_item(id, magic.name, created ? rfc3339_utc(*created) : now,
                                  updated ? rfc3339_utc(*updated) : now, books, visible);
        if (!take(std::move(id), std::move(tag))) return told();
        ++taken;
    }
    told();
}

runtime::Task<ReadingStates> sync_reading_states(const db::Database& db, core::blob::BlobStoreHandle store,
                                                std::string snapshot_id, std::int64_t user_id, bool two_way,
                                                std::size_t room) {
    struct Loaded {
        std::vector<repo::UserBookProgressRow> rows;
        bool more = false;  // rows past this step remain
        std::unordered_map<std::int64_t, repo::book_file::BookFileRow> chosen;  // by book id
        std::unordered_map<std::int64_t, repo::UserBookFileProgressRow> file_progress;  // by file id
        bookmark_location::SpanMapCache span_maps;  // by file id, for bookmarks following the web reader
    };
    // The pending rows are read a step at a time, by book, and each step's states are built and
    // stamped before the next is read: a user with progress on a whole library holds a step of
    // rows, and the page ends at the state that brings it to `room`.
    constexpr std::int64_t kStep = 64;
    ReadingStates out;
    if (room == 0) {
        out.more = co_await db.read([&](db::Connection& c) {
            return !repo::user_book_progress::find_pending_for_kobo_after(c, user_id, snapshot_id, two_way, 0, 1).empty();
        });
        co_return out;
    }
    std::int64_t after = 0;
    bool full = false, more = true;
    while (more && !full) {
        Loaded loaded = co_await db.read([&](db::Connection& c) {
            Loaded read;
            read.rows = repo::user_book_progress::find_pending_for_kobo_after(c, user_id, snapshot_id, two_way, after, kStep + 1);
            read.more = static_cast<std::int64_t>(read.rows.size()) > kStep;
            if (read.more) read.rows.resize(static_cast<std::size_t>(kStep));
            if (read.rows.empty()) return read;
            std::vector<std::int64_t> book_ids;
            for (const auto& row : read.rows) book_ids.push_back(row.book_id);
            std::map<std::int64_t, bool> decided;
            for (auto& file : repo::book_file::find_by_books(c, book_ids)) {
                if (!file.is_book || decided.contains(file.book_id)) continue;
                decided[file.book_id] = true;
                if (file.book_type == BookFileType::Epub) read.chosen.emplace(file.book_id, std::move(file));
            }
            if (!read.chosen.empty()) {
                std::vector<std::int64_t> file_ids;
                for (const auto& [book, file] : read.chosen) file_ids.push_back(file.id);
                for (auto& fp : repo::user_book_file_progress::find_for_files(c, user_id, file_ids)) {
                    read.file_progress.emplace(fp.book_file_id, std::move(fp));
                }
                // Read here, in the one read, rather than once per book while building.
                std::vector<const repo::book_file::BookFileRow*> newer;
                for (const auto& row : read.rows) {
                    if (!bookmark_location::web_reader_is_newer(row, two_way)) continue;
                    if (const auto file = read.chosen.find(row.book_id); file != read.chosen.end()) newer.push_back(&file->second);
                }
                read.span_maps = bookmark_location::stored_span_maps(c, newer);
            }
            return read;
        });
        more = loaded.more;
        if (loaded.rows.empty()) break;
        after = loaded.rows.back().book_id;

        const std::string now = rfc3339_now();
        std::size_t built = 0;
        for (const auto& row : loaded.rows) {
            KoboReadingStateDto state;
            state.entitlement_id = std::to_string(row.book_id);
            state.created = now;
            state.last_modified = now;
            state.priority_timestamp = now;
            state.status_info = kobo_read_status(row, now);
            state.statistics = Statistics{now, {}, {}};
            if (row.kobo_progress_percent || (two_way && row.epub_progress_percent)) {
                const repo::book_file::BookFileRow* file = nullptr;
                const repo::UserBookFileProgressRow* file_progress = nullptr;
                if (auto it = loaded.chosen.find(row.book_id); it != loaded.chosen.end()) {
                    file = &it->second;
                    if (auto fp = loaded.file_progress.find(file->id); fp != loaded.file_progress.end()) file_progress = &fp->second;
                }
                const std::optional<std::string> fallback = now;
                auto building = bookmark_location::build_reading_state(db, store, row, file, file_progress, two_way, fallback,
                                                                       &loaded.span_maps);
                state.current_bookmark = co_await std::move(building);
            } else {
                state.current_bookmark = CurrentBookmark{now, {}, {}, {}};
            }
            out.bytes += folioark::json::write_json(reading_state_item(state)).size() + 1;
            out.states.push_back(std::move(state));
            ++built;
            if (out.bytes >= room) {
                full = true;
                break;
            }
        }
        // Rows left unbuilt when the page filled stay pending for the next page.
        if (full) more = more || built < loaded.rows.size();

        const std::string sent = sql_time_now();
        // A batch of books per transaction (two updates each at most): a user with progress on
        // most of a large shelf would otherwise hold the writer for all of them at once.
        constexpr std::size_t kMarkBatch = 100;
        const std::span<const repo::UserBookProgressRow> marked = std::span<const repo::UserBookProgressRow>(loaded.rows).first(built);
        for (std::size_t at = 0; at < marked.size(); at += kMarkBatch) {
            const auto batch = marked.subspan(at, std::min(kMarkBatch, marked.size() - at));
            co_await db.transaction([&](db::Connection& c) {
                for (const auto& row : batch) {
                    if (status_changed(row)) repo::user_book_progress::mark_kobo_status_sent(c, sent, row.user_id, row.book_id);
                    if (progress_changed(row, two_way)) {
                        repo::user_book_progress::mark_kobo_progress_sent(c, sent, row.user_id, row.book_id);
                    }
                }
            });
        }
    }
    out.more = full && more;
    log::info(kTarget, "Synced " + std::to_string(out.states.size()) + " reading states to Kobo");
    co_return out;
}

}  // namespace folioark::service::kobo::entitlements
