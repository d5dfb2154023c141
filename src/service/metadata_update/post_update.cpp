#include "service/metadata_update/post_update.hpp"

#include "core/error/api_error.hpp"
#include "core/error/error_text.hpp"
#include "core/models/metadata_persistence_settings.hpp"
#include "core/repository/app_settings.hpp"
#include "core/repository/book.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/library.hpp"
#include "service/sidecar/sidecar.hpp"
#include "media/naming/naming.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <filesystem>

namespace folioark::service::metadata_update {

namespace repo = core::repository;
namespace sidecar = service::sidecar;
using repo::book_file::BookFileRow;

namespace {

// The pattern used when neither the library nor the settings give one.
constexpr std::string_view kDefaultPattern = "{authors}/{title}";

media::writer::MetadataForWrite write_record(const PostUpdateInput& input, const std::vector<BookFileRow>& files) {
    media::writer::MetadataForWrite record{input.metadata, input.authors, input.categories, input.tags, input.moods,
                                           input.clear_flags, 0};
    record.audio_file_count = static_cast<std::size_t>(std::count_if(files.begin(), files.end(), [](const auto& f) {
        return f.book_type == core::models::enums::BookFileType::Audiobook;
    }));
    return record;
}

runtime::Task<void> write_back_files(const PostUpdateServices& services, const PostUpdateInput& input,
                                     const core::models::SaveToOriginalFile& settings,
                                     const std::vector<BookFileRow>& files) {
    for (const auto& file : files) {
        if (!file.is_book) continue;
        const auto choice = media::writer::writer_for(file.book_type, settings);
        if (!choice.writer) continue;
        auto writing = write_back_metadata(services, file, *choice.settings, *choice.writer, write_record(input, files));
        if (const auto failure = co_await runtime::failure_of(std::move(writing))) {
            log::error(log_target, fmt::format("Failed to write metadata back to payload: {}", core::error_text(failure)),
                       {{"book_id", input.book_id}, {"file_id", file.id}});
        }
    }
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
                present = co_await services.store->exists(cover_key);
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
        auto storing = services.store->put_bytes(key, std::move(bytes), std::optional<std::string>("application/json"));
        if (const auto failure = co_await runtime::failure_of(std::move(storing))) {
            log::error(log_target, fmt::format("Failed to write sidecar object: {}", core::error_text(failure)),
                       {{"book_id", input.book_id}, {"key", key}});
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
    return {plain ? last.string() : current_name, path.has_parent_path() ? path.parent_path().string() : std::string()};
}

runtime::Task<void> run_post_update_tasks(const PostUpdateServices& services, const PostUpdateInput& input) {
    repo::app_settings::SettingsMap settings;
    try {
        settings = co_await services.db.read([](core::db::Connection& c) { return repo::app_settings::get_all(c); });
    } catch (...) {
        log::error(log_target, fmt::format("Failed to load app settings for post-update tasks: {}",
                                           core::error_text(std::current_exception())));
        co_return;
    }
    const auto persistence = core::models::MetadataPersistenceSettings::from_settings_map(settings);

    std::optional<repo::book::BookRow> book;
    try {
        const auto id = input.book_id;
        book = co_await services.db.read([id](core::db::Connection& c) { return repo::book::find_by_id(c, id); });
    } catch (...) {
    }
    // A book deleted since the change has no files left to bring in line.
    if (!book || book->deleted.value_or(false)) co_return;

    std::vector<BookFileRow> files;
    try {
        const auto id = input.book_id;
        files = co_await services.db.read([id](core::db::Connection& c) { return repo::book_file::find_by_book(c, id); });
    } catch (...) {
    }
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.id < b.id; });

    if (media::writer::any_write_back_enabled(persistence.save_to_original_file)) {
        auto writing = write_back_files(services, input, persistence.save_to_original_file, files);
        co_await std::move(writing);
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
}

runtime::Task<std::optional<PostUpdateInput>> load_post_update_input(const core::db::Database& db, std::int64_t book_id) {
    std::optional<PostUpdateInput> input;
    try {
        input = co_await db.read([book_id](core::db::Connection& c) -> std::optional<PostUpdateInput> {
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
        });
    } catch (...) {
    }
    co_return input;
}

runtime::Task<void> spawn_post_update_for_book(PostUpdateServices services, std::int64_t book_id) {
    auto run = [](PostUpdateServices services, std::int64_t book_id) -> runtime::Task<void> {
        auto loading = load_post_update_input(services.db, book_id);
        const auto input = co_await std::move(loading);
        if (!input) co_return;
        auto running = run_post_update_tasks(services, *input);
        co_await std::move(running);
    };
    co_await runtime::spawn_here(run(std::move(services), book_id), "post-update file tasks");
}

runtime::Task<void> spawn_post_update_tasks(PostUpdateServices services, PostUpdateInput input) {
    // The run holds the input through a shared pointer: a large record copied from one
    // coroutine frame into the next is where the compiler's parameter copies go wrong.
    auto shared = std::make_shared<const PostUpdateInput>(std::move(input));
    auto run = [](PostUpdateServices services, std::shared_ptr<const PostUpdateInput> input) -> runtime::Task<void> {
        auto running = run_post_update_tasks(services, *input);
        co_await std::move(running);
    };
    auto task = run(std::move(services), std::move(shared));
    auto spawning = runtime::spawn_here(std::move(task), "post-update file tasks");
    co_await std::move(spawning);
}

runtime::Task<void> spawn_post_update_for_books(PostUpdateServices services, std::vector<std::int64_t> book_ids) {
    if (book_ids.empty()) co_return;
    auto shared = std::make_shared<const std::vector<std::int64_t>>(std::move(book_ids));
    auto run = [](PostUpdateServices services, std::shared_ptr<const std::vector<std::int64_t>> book_ids) -> runtime::Task<void> {
        for (const auto book_id : *book_ids) {
            auto loading = load_post_update_input(services.db, book_id);
            const auto input = co_await std::move(loading);
            if (!input) continue;
            auto running = run_post_update_tasks(services, *input);
            co_await std::move(running);
        }
    };
    auto task = run(std::move(services), std::move(shared));
    auto spawning = runtime::spawn_here(std::move(task), "post-update file tasks");
    co_await std::move(spawning);
}

}  // namespace folioark::service::metadata_update
