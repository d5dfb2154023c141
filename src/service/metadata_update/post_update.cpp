#include "service/metadata_update/post_update.hpp"
#include "service/books/book_object_turns.hpp"

#include "core/blob/recorded_object.hpp"
#include "core/error/api_error.hpp"
#include "core/error/error_text.hpp"
#include "core/models/metadata_persistence_settings.hpp"
#include "core/repository/app_settings.hpp"
#include "core/repository/book.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/library.hpp"
#include "core/repository/write_back_pending.hpp"
#include "service/sidecar/sidecar.hpp"
#include "media/naming/naming.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/file_work.hpp"
#include "platform/runtime/places.hpp"
#include "platform/runtime/turn.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace folioark::service::metadata_update {

namespace repo = core::repository;
namespace sidecar = service::sidecar;
using repo::book_file::BookFileRow;

namespace {

// The pattern used when neither the library nor the settings give one.
constexpr std::string_view kDefaultPattern = "{authors}/{title}";

// Whether the part of a file name before its extension holds more than dots and blanks.
bool has_name_before_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
    return stem.find_first_not_of(". ") != std::string_view::npos;
}

// What follows the last dot of a name ("" for none).
std::string extension_after_dot(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) return {};
    return std::string(name.substr(dot + 1));
}

media::writer::MetadataForWrite write_record(const PostUpdateInput& input, const std::vector<BookFileRow>& files) {
    media::writer::MetadataForWrite record{input.metadata, input.authors, input.categories, input.tags, input.moods,
                                           input.clear_flags, 0};
    record.audio_file_count = static_cast<std::size_t>(std::count_if(files.begin(), files.end(), [](const auto& f) {
        return f.book_type == core::models::enums::BookFileType::Audiobook;
    }));
    return record;
}

// Whether a failed write-back may succeed when tried again: every store failure but a refusal
// (the store unreachable, slow, busy or failing, a write it did not keep, a full or failing
// cache disk), the database or a local file busy or failing, and a read or rewrite of the
// file given up (file work full, the server stopping). A writer that cannot take the file, a
// store that refuses it or a payload that is gone fail the same way every time.
bool may_pass(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const runtime::GivenUp&) {
        return true;
    } catch (const core::ApiError& e) {
        switch (e.kind()) {
            case core::ApiErrorKind::Storage:
                return e.storage_fault() != core::StorageFault::Refused;
            case core::ApiErrorKind::Database:
            case core::ApiErrorKind::Io:
                return true;
            default:
                return false;
        }
    } catch (const core::DatabaseError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// A failure that may pass outweighs one that will not: the retry writes every file again.
void note_failure(WriteBackResult& result, WriteBackOutcome outcome, std::string error) {
    if (result.outcome == WriteBackOutcome::MayPass) return;
    if (outcome == WriteBackOutcome::MayPass || result.outcome == WriteBackOutcome::Written) {
        result.outcome = outcome;
        result.error = std::move(error);
    }
}

runtime::Task<WriteBackResult> write_back_files(const PostUpdateServices& services, const PostUpdateInput& input,
                                                const core::models::SaveToOriginalFile& settings,
                                                const std::vector<BookFileRow>& files) {
    WriteBackResult result;
    for (const auto& file : files) {
        if (!file.is_book) continue;
        const auto choice = media::writer::writer_for(file.book_type, settings);
        if (!choice.writer) continue;
        auto writing = write_back_metadata(services, file, *choice.settings, *choice.writer, write_record(input, files));
        if (const auto failure = co_await runtime::failure_of(std::move(writing))) {
            const std::string error = core::error_text(failure);
            log::error(log_target, fmt::format("Failed to write metadata back to payload: {}", error),
                       {{"book_id", input.book_id}, {"file_id", file.id}});
            note_failure(result, may_pass(failure) ? WriteBackOutcome::MayPass : WriteBackOutcome::Failed, error);
        }
    }
    co_return result;
}

runtime::Task<void> write_sidecars(const PostUpdateServices& services, const PostUpdateInput& input,
                                   bool include_cover, const std::vector<BookFileRow>& files) {
    for (const auto& file : files) {
        if (!file.is_book) continue;
        sidecar::SidecarFile document = sidecar::new_sidecar_file(
            sidecar::build_sidecar_metadata(input.metadata, input.authors, input.categories, input.tags, input.moods));
        if (include_cover) {
            const std::string cover_key = sidecar::sidecar_cover_key(input.book_id, file.id);
            bool present = false;
            try {
                const std::string probe = co_await core::blob::served_key(services.db, cover_key);
                present = co_await services.store->exists(probe);
            } catch (...) {
                // An unanswered probe writes the sidecar without its cover.
            }
            if (present) document.cover = sidecar::SidecarCoverInfo{"external", cover_key.substr(cover_key.rfind('/') + 1)};
        }
        std::string bytes;
        try {
            bytes = document.serialize();
        } catch (const std::exception& e) {
            log::error(log_target, fmt::format("Failed to serialize sidecar: {}", e.what()), {{"book_id", input.book_id}});
            continue;
        }
        const std::string key = sidecar::sidecar_object_key(input.book_id, file.id);
        auto storing = core::blob::put_recorded(services.db, *services.store, key, std::move(bytes),
                                                std::optional<std::string>("application/json"), "sidecar",
                                                core::blob::RecordingCheck::book_file(input.book_id, file.id));
        std::optional<core::blob::StoredRecord> recorded;
        std::exception_ptr failure;
        try {
            recorded = co_await std::move(storing);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            log::error(log_target, fmt::format("Failed to write sidecar object: {}", core::error_text(failure)),
                       {{"book_id", input.book_id}, {"key", key}});
        } else if (!recorded) {
            log::info(log_target, "Sidecar not recorded: its file was deleted meanwhile", {{"book_id", input.book_id}, {"key", key}});
        } else {
            log::info(log_target, "Wrote sidecar object on metadata update", {{"book_id", input.book_id}, {"key", key}});
        }
    }
}

runtime::Task<void> rename_files(const PostUpdateServices& services, const PostUpdateInput& input,
                                 const repo::book::BookRow& book, const repo::app_settings::SettingsMap& settings,
                                 const std::vector<BookFileRow>& files) {
    std::optional<repo::library::LibraryRow> library;
    try {
        const auto id = book.library_id;
        library = co_await services.db.read([id](core::db::Connection& c) { return repo::library::find_by_id(c, id); });
    } catch (...) {
    }
    if (!library) co_return;
    std::string pattern(kDefaultPattern);
    if (library->file_naming_pattern) {
        pattern = *library->file_naming_pattern;
    } else if (const auto global = settings.find("move_file_pattern"); global != settings.end()) {
        pattern = global->second;
    }
    for (const auto& file : files) {
        const FileLocation wanted = location_by_pattern(input, pattern, file.file_name, file.is_folder_based);
        if (wanted.file_name == file.file_name && wanted.file_sub_path == file.file_sub_path) continue;
        const auto id = file.id;
        auto updating = services.db.write([&](core::db::Connection& c) {
            repo::book_file::update_location(c, id, wanted.file_name, wanted.file_sub_path);
        });
        if (const auto failure = co_await runtime::failure_of(std::move(updating))) {
            log::error(log_target, fmt::format("Failed to rename file per naming pattern: {}", core::error_text(failure)),
                       {{"book_id", input.book_id}, {"file_id", id}});
        } else {
            log::info(log_target, "Renamed file per naming pattern (virtual)",
                      {{"book_id", input.book_id}, {"file_id", id}, {"from", file.file_name}, {"to", wanted.file_name}});
        }
    }
}

}  // namespace

FileLocation location_by_pattern(const PostUpdateInput& input, const std::string& pattern,
                                 const std::string& current_name, bool folder_based) {
    const auto& m = input.metadata;
    media::naming::NamingMetadata naming;
    naming.title = m.title;
    naming.subtitle = m.subtitle;
    naming.authors = input.authors;
    naming.published_date = m.published_date;
    naming.series_name = m.series_name;
    naming.series_number = m.series_number;
    naming.language = m.language;
    naming.publisher = m.publisher;
    naming.isbn13 = m.isbn_13;
    naming.isbn10 = m.isbn_10;
    const std::filesystem::path path(media::naming::apply_naming_pattern(naming, pattern, current_name, folder_based));
    const auto last = path.filename();
    const bool plain = !last.empty() && last != "." && last != "..";
    std::string name = plain ? last.string() : current_name;
    // Values that clean to nothing ("***") leave an extension alone, as a hidden name (".m4b")
    // whose type nobody can tell any more: the book's id stands in for the missing part.
    if (!folder_based && !has_name_before_extension(name)) {
        std::string extension = extension_after_dot(name);
        if (extension.empty()) extension = extension_after_dot(current_name);
        name = extension.empty() ? std::to_string(input.book_id) : fmt::format("{}.{}", input.book_id, extension);
    }
    return {std::move(name), path.has_parent_path() ? path.parent_path().string() : std::string()};
}

runtime::Task<WriteBackResult> run_post_update_tasks(const PostUpdateServices& services, const PostUpdateInput& input,
                                                    bool write_back) {
    WriteBackResult result;
    // Taken before the book is read: a deletion of the book waits for this run's write-backs,
    // sidecars and renames to end, and a run that comes after it finds the book gone and
    // puts none of its objects back.
    auto sharing = books::share_book_objects(input.book_id);
    const auto book_share = co_await std::move(sharing);
    repo::app_settings::SettingsMap settings;
    try {
        settings = co_await services.db.read([](core::db::Connection& c) { return repo::app_settings::get_all(c); });
    } catch (...) {
        log::error(log_target, fmt::format("Failed to load app settings for post-update tasks: {}",
                                           core::error_text(std::current_exception())));
        co_return WriteBackResult{WriteBackOutcome::MayPass, "the settings could not be read"};
    }
    const auto persistence = core::models::MetadataPersistenceSettings::from_settings_map(settings);

    std::optional<repo::book::BookRow> book;
    bool unread = false;
    try {
        const auto id = input.book_id;
        book = co_await services.db.read([id](core::db::Connection& c) { return repo::book::find_by_id(c, id); });
    } catch (...) {
        unread = true;
    }
    if (unread) co_return WriteBackResult{WriteBackOutcome::MayPass, "the book could not be read"};
    // A book deleted since the change has no files left to bring in line.
    if (!book || book->deleted.value_or(false)) co_return result;

    std::vector<BookFileRow> files;
    try {
        const auto id = input.book_id;
        files = co_await services.db.read([id](core::db::Connection& c) { return repo::book_file::find_by_book(c, id); });
    } catch (...) {
        unread = true;
    }
    if (unread) co_return WriteBackResult{WriteBackOutcome::MayPass, "the book's files could not be read"};
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.id < b.id; });

    if (write_back && media::writer::any_write_back_enabled(persistence.save_to_original_file)) {
        auto writing = write_back_files(services, input, persistence.save_to_original_file, files);
        result = co_await std::move(writing);
    }
    const auto& sidecars = persistence.sidecar_settings;
    if (sidecars.enabled && sidecars.write_on_update) {
        auto writing = write_sidecars(services, input, sidecars.include_cover_file, files);
        co_await std::move(writing);
    }
    if (persistence.move_files_to_library_pattern) {
        auto renaming = rename_files(services, input, *book, settings, files);
        co_await std::move(renaming);
    }
    co_return result;
}

std::optional<PostUpdateInput> read_post_update_input(core::db::Connection& c, std::int64_t book_id) {
    auto row = repo::book_metadata::find_by_book_id(c, book_id);
    if (!row) return std::nullopt;
    PostUpdateInput in;
    in.book_id = book_id;
    in.metadata = std::move(*row);
    // Each list on its own: one that cannot be read is empty, the others still count.
    try {
        for (auto& author : repo::book_metadata::find_authors(c, book_id)) {
            if (author.name) in.authors.push_back(std::move(*author.name));
        }
    } catch (const std::exception&) {
    }
    const auto names = [&](auto find, std::vector<std::string>& out) {
        try {
            for (auto& term : find(c, book_id)) out.push_back(std::move(term.name));
        } catch (const std::exception&) {
        }
    };
    names(repo::book_metadata::find_categories, in.categories);
    names(repo::book_metadata::find_tags, in.tags);
    names(repo::book_metadata::find_moods, in.moods);
    return in;
}

runtime::Task<std::optional<PostUpdateInput>> load_post_update_input(const core::db::Database& db, std::int64_t book_id) {
    std::optional<PostUpdateInput> input;
    try {
        input = co_await db.read([book_id](core::db::Connection& c) { return read_post_update_input(c, book_id); });
    } catch (...) {
    }
    co_return input;
}

namespace {

template <class T>
bool field_is_empty(const T& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        return value.empty();
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        return !value || value->empty();
    } else {
        return !value.has_value();
    }
}

// The turn of each book's follow-up, created at its first run and kept for the process's life.
runtime::Turn book_turn(std::int64_t book_id) {
    static std::mutex mutex;
    static std::unordered_map<std::int64_t, runtime::Turn> turns;
    std::lock_guard guard(mutex);
    return turns.try_emplace(book_id).first->second;
}

struct BookAsStored {
    std::optional<PostUpdateInput> input;
    std::optional<repo::write_back_pending::PendingWriteBack> pending;
};

runtime::Task<void> clear_write_back_mark(const PostUpdateServices& services, std::int64_t book_id,
                                          std::int64_t generation) {
    auto clearing = services.db.write([book_id, generation](core::db::Connection& c) {
        repo::write_back_pending::clear(c, book_id, generation);
    });
    if (const auto failure = co_await runtime::failure_of(std::move(clearing))) {
        log::warn(log_target, fmt::format("Failed to clear the write-back mark: {}", core::error_text(failure)),
                  {{"book_id", book_id}});
    }
}

}  // namespace

bool written_fields_differ(const PostUpdateInput& before, const PostUpdateInput& after) {
    const auto& a = before.metadata;
    const auto& b = after.metadata;
#define FOLIOARK_PU_DIFFERS(column, camel, kind, lock, clear, extract) \
    FOLIOARK_BM_IF_##lock(if (a.column != b.column) return true;)
    FOLIOARK_BOOK_METADATA_FIELDS(FOLIOARK_PU_DIFFERS)
#undef FOLIOARK_PU_DIFFERS
    return before.authors != after.authors || before.categories != after.categories || before.tags != after.tags ||
           before.moods != after.moods;
}

std::vector<std::string_view> written_clear_flag_names(const repo::MetadataClearFlags& flags) {
    std::vector<std::string_view> names;
#define FOLIOARK_PU_CLEAR_NAME(column, camel, kind, lock, clear, extract) \
    FOLIOARK_BM_IF_##clear(if (flags.column) names.push_back(#column);)
    FOLIOARK_BOOK_METADATA_FIELDS(FOLIOARK_PU_CLEAR_NAME)
#undef FOLIOARK_PU_CLEAR_NAME
    if (flags.authors) names.push_back("authors");
    if (flags.categories) names.push_back("categories");
    if (flags.moods) names.push_back("moods");
    if (flags.tags) names.push_back("tags");
    return names;
}

repo::MetadataClearFlags clear_flags_still_empty(const std::vector<std::string>& names, const PostUpdateInput& stored) {
    repo::MetadataClearFlags flags;
    const auto named = [&](std::string_view name) { return std::find(names.begin(), names.end(), name) != names.end(); };
    const auto& m = stored.metadata;
#define FOLIOARK_PU_CLEAR_FLAG(column, camel, kind, lock, clear, extract) \
    FOLIOARK_BM_IF_##clear(flags.column = named(#column) && field_is_empty(m.column);)
    FOLIOARK_BOOK_METADATA_FIELDS(FOLIOARK_PU_CLEAR_FLAG)
#undef FOLIOARK_PU_CLEAR_FLAG
    flags.authors = named("authors") && stored.authors.empty();
    flags.categories = named("categories") && stored.categories.empty();
    flags.moods = named("moods") && stored.moods.empty();
    flags.tags = named("tags") && stored.tags.empty();
    return flags;
}

void mark_write_back(core::db::Connection& writer, std::int64_t book_id, const repo::MetadataClearFlags& cleared) {
    repo::write_back_pending::mark(writer, book_id, written_clear_flag_names(cleared));
}

namespace {

// The retries of write-backs that failed for a reason that may pass, per book, for the
// process's life: how many have been scheduled since the last run that ended the mark, and
// whether one is waiting.
struct Retries {
    int scheduled = 0;
    bool waiting = false;
};

std::mutex retries_mutex;
std::unordered_map<std::int64_t, Retries> retries;

void forget_retries(std::int64_t book_id) {
    std::lock_guard guard(retries_mutex);
    retries.erase(book_id);
}

runtime::Task<void> queue_follow_up(const PostUpdateServices& services, std::int64_t book_id, bool retry_only);
runtime::CallerKey place_caller(std::int64_t user);

runtime::Task<void> retry_later(PostUpdateServices services, std::int64_t book_id, std::chrono::seconds delay) {
    co_await runtime::sleep_for(delay);
    {
        std::lock_guard guard(retries_mutex);
        if (const auto found = retries.find(book_id); found != retries.end()) found->second.waiting = false;
    }
    auto queueing = queue_follow_up(services, book_id, true);
    co_await std::move(queueing);
}

// Schedules the book's next retry, unless one is waiting already or the process has tried as
// often as it will; the mark stays either way, for the next start.
runtime::Task<void> schedule_retry(const PostUpdateServices& services, std::int64_t book_id, const std::string& error) {
    int attempt = 0;
    {
        std::lock_guard guard(retries_mutex);
        auto& entry = retries[book_id];
        if (entry.waiting) co_return;
        if (entry.scheduled >= kWriteBackRetries) {
            retries.erase(book_id);
            attempt = -1;
        } else {
            entry.waiting = true;
            attempt = ++entry.scheduled;
        }
    }
    if (attempt < 0) {
        log::error(log_target, "Write-back still failing after its retries; the next start tries again",
                   {{"book_id", book_id}, {"retries", static_cast<std::int64_t>(kWriteBackRetries)}, {"error", error}});
        co_return;
    }
    const auto delay = write_back_retry_delay(attempt);
    log::warn(log_target, "Write-back failed; it is retried later",
              {{"book_id", book_id},
               {"retry", static_cast<std::int64_t>(attempt)},
               {"retry_in_seconds", static_cast<std::int64_t>(delay.count())},
               {"error", error}});
    auto retrying = retry_later(services, book_id, delay);
    auto spawning = runtime::spawn_here(std::move(retrying), "write-back retry");
    co_await std::move(spawning);
}

runtime::Task<void> record_failure(const PostUpdateServices& services, std::int64_t book_id, std::int64_t generation,
                                   const std::string& error) {
    auto recording = services.db.write([book_id, generation, &error](core::db::Connection& c) {
        repo::write_back_pending::set_failed(c, book_id, generation, error);
    });
    if (const auto failure = co_await runtime::failure_of(std::move(recording))) {
        log::warn(log_target, fmt::format("Failed to record the write-back's failure: {}", core::error_text(failure)),
                  {{"book_id", book_id}});
    }
    log::error(log_target, "Write-back failed for good; the book stays marked until its next edit",
               {{"book_id", book_id}, {"error", error}});
}

runtime::Task<void> run_for_book(const PostUpdateServices& services, std::int64_t book_id, bool retry) {
    auto turn = book_turn(book_id);
    auto waiting = turn.take();
    const auto held_turn = co_await std::move(waiting);
    // The book's turn first: a follow-up waiting for another run of its book holds no place.
    // Never refused: each user has one taker waiting at most (queue_follow_up), and a run
    // outside the queue is the server's own or a test's.
    auto taking = write_back_places().take(place_caller(services.user), {}, runtime::WhenFull::Wait);
    const auto place = co_await std::move(taking);

    BookAsStored stored;
    try {
        // The mark before the book: the reads are separate statements, and an edit that commits
        // between them must leave a mark newer than the one this run clears, so that its own run
        // still writes it. Read the other way round, this run could clear the newer mark with the
        // older metadata in hand, and the file would stay one edit behind.
        stored = co_await services.db.read([book_id](core::db::Connection& c) {
            auto pending = repo::write_back_pending::find(c, book_id);
            return BookAsStored{read_post_update_input(c, book_id), std::move(pending)};
        });
    } catch (...) {
        log::error(log_target, fmt::format("Failed to load the book for its post-update tasks: {}",
                                           core::error_text(std::current_exception())),
                   {{"book_id", book_id}});
        // The mark, if any, stays for the next start.
        co_return;
    }
    // A mark whose write-back failed for good waits for the next edit; so does a retry whose
    // mark another run has ended meanwhile.
    const bool write_back = stored.pending && !stored.pending->failed;
    if (retry && !write_back) co_return;
    WriteBackResult result;
    if (stored.input) {
        if (write_back) stored.input->clear_flags = clear_flags_still_empty(stored.pending->cleared, *stored.input);
        auto running = run_post_update_tasks(services, *stored.input, write_back);
        result = co_await std::move(running);
    }
    if (!write_back) co_return;
    switch (result.outcome) {
        case WriteBackOutcome::Written:
            forget_retries(book_id);
            co_await clear_write_back_mark(services, book_id, stored.pending->generation);
            break;
        case WriteBackOutcome::Failed:
            forget_retries(book_id);
            co_await record_failure(services, book_id, stored.pending->generation, result.error);
            break;
        case WriteBackOutcome::MayPass:
            // A server that stops leaves the mark to its next start.
            if (runtime::file_work_stopping()) break;
            co_await schedule_retry(services, book_id, result.error);
            break;
    }
}

}  // namespace

std::chrono::seconds first_write_back_retry_delay() {
    // The end-to-end tests of store outages set a shorter first wait (the schedule after it
    // doubles as it does here) instead of waiting out fifteen seconds once per outage.
    static const std::chrono::seconds first = [] {
        const char* set = std::getenv("FOLIOARK_TEST_WRITE_BACK_FIRST_RETRY_SECONDS");
        if (!set || !*set) return kFirstWriteBackRetryDelay;
        char* end = nullptr;
        const long seconds = std::strtol(set, &end, 10);
        if (*end || seconds < 1 || seconds > kFirstWriteBackRetryDelay.count()) return kFirstWriteBackRetryDelay;
        return std::chrono::seconds(seconds);
    }();
    return first;
}

std::chrono::seconds write_back_retry_delay(int retry) {
    auto delay = first_write_back_retry_delay();
    for (int n = 1; n < retry && delay < kLongestWriteBackRetryDelay; ++n) delay *= 2;
    return std::min(delay, kLongestWriteBackRetryDelay);
}

runtime::Task<void> run_post_update_for_book(const PostUpdateServices& services, std::int64_t book_id) {
    auto running = run_for_book(services, book_id, false);
    co_await std::move(running);
}

runtime::SharedPlaces& write_back_places() {
    static const std::shared_ptr<runtime::SharedPlaces> places = runtime::make_places(runtime::Place::WriteBacks);
    return *places;
}

namespace {

runtime::CallerKey place_caller(std::int64_t user) {
    return user == 0 ? runtime::CallerKey::server() : runtime::CallerKey::user(user);
}

// The follow-ups waiting: each user's books in the order they were edited, each book once in
// all. A user with books waiting has one taker, which runs them one after another, each in a
// place of its own taken in turn with the other users' takers; so what a user's edits leave
// behind is a book id each, not a task, and a second user's first edit waits for no more than
// the follow-ups running when it came.
struct WaitingFor {
    // The user whose edit the book's follow-up follows (the first while it waits).
    std::int64_t user = 0;
    // Only the write-back is to be retried: a run that finds no mark does nothing else.
    bool retry_only = false;
};
struct UserFollowUps {
    std::optional<PostUpdateServices> services;
    std::deque<std::int64_t> books;
};
// A book or a user of one catalogue: a process serves one, but its tests open many, whose
// ids coincide. A catalogue is known by its writer pool, which the waiting entries' services
// keep alive.
struct OfCatalogue {
    const void* catalogue = nullptr;
    std::int64_t id = 0;
    bool operator==(const OfCatalogue&) const = default;
};
struct OfCatalogueHash {
    std::size_t operator()(const OfCatalogue& key) const noexcept {
        return std::hash<const void*>()(key.catalogue) * 1000003u ^ std::hash<std::int64_t>()(key.id);
    }
};
const void* catalogue_of(const PostUpdateServices& services) { return &services.db.writer().options(); }

struct FollowUps {
    std::mutex mutex;
    std::unordered_map<OfCatalogue, WaitingFor, OfCatalogueHash> waiting;
    std::unordered_map<OfCatalogue, UserFollowUps, OfCatalogueHash> users;
};

FollowUps& follow_ups() {
    static FollowUps queue;
    return queue;
}

runtime::Task<void> take_users_follow_ups(OfCatalogue user) {
    auto& queue = follow_ups();
    for (;;) {
        std::optional<PostUpdateServices> services;
        std::int64_t book_id = 0;
        bool retry_only = false;
        {
            std::lock_guard guard(queue.mutex);
            const auto mine = queue.users.find(user);
            if (mine == queue.users.end()) co_return;
            if (mine->second.books.empty()) {
                queue.users.erase(mine);
                co_return;
            }
            services = mine->second.services;
            book_id = mine->second.books.front();
            mine->second.books.pop_front();
            // Taken off the waiting list as its run begins: an edit from now on is one the run
            // may have read before, and waits for a run of its own.
            const auto entry = queue.waiting.find(OfCatalogue{user.catalogue, book_id});
            if (entry != queue.waiting.end()) {
                retry_only = entry->second.retry_only;
                queue.waiting.erase(entry);
            }
        }
        auto running = run_for_book(*services, book_id, retry_only);
        co_await std::move(running);
    }
}

runtime::Task<void> queue_follow_up(const PostUpdateServices& services, std::int64_t book_id, bool retry_only) {
    auto& queue = follow_ups();
    const OfCatalogue user{catalogue_of(services), services.user};
    bool start = false;
    {
        std::lock_guard guard(queue.mutex);
        const OfCatalogue book{user.catalogue, book_id};
        if (const auto found = queue.waiting.find(book); found != queue.waiting.end()) {
            // Folded into the follow-up waiting already, which reads the book when it runs.
            if (!retry_only) found->second.retry_only = false;
            co_return;
        }
        queue.waiting.emplace(book, WaitingFor{services.user, retry_only});
        auto [mine, added] = queue.users.try_emplace(user);
        if (added) mine->second.services.emplace(services);
        mine->second.books.push_back(book_id);
        start = added;
    }
    if (!start) co_return;
    co_await runtime::spawn_here(take_users_follow_ups(user), "post-update file tasks");
}

}  // namespace

FollowUpCounts follow_up_counts() {
    auto& queue = follow_ups();
    std::lock_guard guard(queue.mutex);
    return {queue.waiting.size(), queue.users.size()};
}

runtime::Task<void> spawn_post_update_after_edit(PostUpdateServices services, std::int64_t book_id) {
    auto queueing = queue_follow_up(services, book_id, false);
    co_await std::move(queueing);
}

runtime::Task<void> spawn_post_update_after_edits(PostUpdateServices services, std::vector<std::int64_t> book_ids) {
    for (const auto book_id : book_ids) {
        auto queueing = queue_follow_up(services, book_id, false);
        co_await std::move(queueing);
    }
}

runtime::Task<std::int64_t> resume_pending_write_backs(PostUpdateServices services) {
    std::vector<std::int64_t> book_ids;
    try {
        book_ids = co_await services.db.read([](core::db::Connection& c) { return repo::write_back_pending::list_book_ids(c); });
    } catch (...) {
        log::error(log_target, fmt::format("Failed to list pending write-backs: {}",
                                           core::error_text(std::current_exception())));
        co_return 0;
    }
    std::vector<std::int64_t> failed;
    try {
        failed = co_await services.db.read([](core::db::Connection& c) {
            return repo::write_back_pending::list_failed_book_ids(c);
        });
    } catch (...) {
    }
    if (!failed.empty()) {
        log::warn(log_target, "Write-backs that failed for good wait for their book's next edit",
                  {{"count", static_cast<std::int64_t>(failed.size())}, {"first_book_id", failed.front()}});
    }
    if (book_ids.empty()) co_return 0;
    log::info(log_target, "Finishing the write-backs an earlier run left", {{"count", static_cast<std::int64_t>(book_ids.size())}});
    // The server's own: they take their turn with the users' edits, each book once.
    services.user = 0;
    for (const auto book_id : book_ids) {
        auto queueing = queue_follow_up(services, book_id, false);
        co_await std::move(queueing);
    }
    co_return static_cast<std::int64_t>(book_ids.size());
}

}  // namespace folioark::service::metadata_update
