#include "api/kobo/download.hpp"

#include "api/app/app_state.hpp"
#include "api/app/owed_answers.hpp"
#include "api/auth/access.hpp"
#include "api/kobo/kobo.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/book_file.hpp"
#include "platform/http/headers.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/file_work.hpp"
#include "platform/runtime/shares.hpp"
#include "service/content/content_resolver.hpp"
#include "service/content/streaming.hpp"
#include "service/kobo/conversion.hpp"
#include "service/kobo/converted_cache.hpp"
#include "service/kobo/reading_state_records.hpp"
#include "service/kobo/span_map.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string>

namespace folioark::api::kobo {

namespace {

namespace cache = service::kobo::converted_cache;
namespace content = service::content;
using service::kobo::reading_state::parse_book_id;
using core::ApiError;
using core::repository::book_file::BookFileRow;

// A Range (or If-Range) value that holds anything but tabs and visible ASCII counts as none.
std::optional<std::string> header_text(const http::Request& req, std::string_view name) {
    auto value = req.header(name);
    if (!value || !is_header_text(*value)) return std::nullopt;
    return std::string(*value);
}

}  // namespace

runtime::Task<http::Response> download_book(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto blob = request_store(req, caller);
    const auto range = header_text(req, "range");
    const auto if_range = header_text(req, "if-range");
    const auto* param = req.path_param("bookId");
    const auto book_id = param ? parse_book_id(param->value) : std::nullopt;
    if (!book_id) throw ApiError::not_found("Invalid book ID");
    // Deleted books, other libraries and content restrictions all look the same to a device.
    co_await auth::require_visible_book(state, caller.user_id, *book_id);

    const std::int64_t id = *book_id;
    auto files = co_await state.db.read([id](core::db::Connection& c) { return core::repository::book_file::find_by_book(c, id); });
    const auto main_file = std::find_if(files.begin(), files.end(), [](const BookFileRow& f) { return f.is_book; });
    if (main_file == files.end()) throw ApiError::not_found("No book file found");
    const BookFileRow file = *main_file;

    // The file the sync announced: without a converter an EPUB goes out as it is, under its own name.
    auto loading = service::kobo::conversion::load_settings_or_defaults(state.db);
    const auto settings = co_await service::kobo::conversion::effective_settings(co_await std::move(loading));
    const auto plan = cache::plan_conversion(file, settings);
    using core::models::enums::BookFileType;
    if (!plan.converts()) {
        // Sent as it is, the device still takes the file as the book: bytes that do not open as
        // an EPUB or a comic archive are refused as the converter's input would be.
        if (file.book_type == BookFileType::Epub || file.book_type == BookFileType::Cbx) {
            const auto local = co_await content::resolve_local_file(*blob, file);
            auto check = [&local, &file] { cache::ensure_device_readable(local, file); };
            co_await runtime::file_work(std::move(check), work_for(req, caller));
        }
        auto place = co_await answer_file_place(req, caller);
        const content::RangeAsked asked(range ? std::optional<std::string_view>(*range) : std::nullopt,
                                        if_range ? std::optional<std::string_view>(*if_range) : std::nullopt);
        co_return co_await content::stream_book_file(*blob, file, asked, false, std::move(place));
    }

    // A stop kills the converter this download waits for (its own, or another request's it
    // queues behind): the device is then told so before the process ends.
    const OwedAnswer owed = owe_answer();
    const auto raw = co_await content::resolve_local_file(*blob, file);
    const std::string version = co_await service::kobo::conversion::converter_version();
    cache::ArtifactRequest request{.raw_path = raw,
                                   .file = file,
                                   .plan = plan,
                                   .hyphenate = settings.force_enable_hyphenation,
                                   .quality = settings.conversion_image_compression_percentage,
                                   .client_gone = req.client_gone(),
                                   .user = caller.user_id};
    const auto name = cache::artifact_file_name(file, settings, version, plan);
    std::filesystem::path artifact;
    bool stopped = false;
    try {
        artifact = co_await cache::get_or_build_artifact(state.db, blob->cache_dir, request, name);
    } catch (const runtime::GivenUp&) {
        if (!runtime::file_work_stopping() && !runtime::children_stopped()) throw;
        stopped = true;
    }
    if (stopped) {
        // Answered here, holding its owed answer until it has been sent.
        http::Response stopping = http::Response::text(503, "The server is stopping");
        stopping.headers().set("Retry-After", "1");
        stopping.hold(owed);
        co_return stopping;
    }

    if (file.book_type == BookFileType::Epub && plan.do_kepub) {
        auto ensure = service::kobo::span_map::ensure_span_map(state.db, file, artifact, work_for(req, caller));
        if (auto failure = co_await runtime::failure_of(std::move(ensure))) {
            if (runtime::given_up(failure)) std::rethrow_exception(failure);
            log::warn(cache::kTarget, "Failed to compute Kobo span map",
                      {{"book_file_id", file.id}, {"error", runtime::error_text(failure)}});
        }
    }
    auto sniff = [&artifact] { return cache::kobo_mime_type(artifact); };
    std::string content_type = co_await runtime::blocking(std::move(sniff));
    auto place = co_await answer_file_place(req, caller);
    co_return co_await content::stream_local_file(artifact, range, std::move(content_type), std::move(place), if_range);
}

}  // namespace folioark::api::kobo
