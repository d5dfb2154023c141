#include "api/koreader_sync/sync.hpp"

#include "api/app/app_state.hpp"
#include "api/app/text_limits.hpp"
#include "api/auth/access.hpp"
#include "api/device_auth/koreader_auth.hpp"
#include "api/koreader_sync/records.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/book_file.hpp"
#include "core/query/browse.hpp"
#include "core/repository/permissions.hpp"
#include "core/repository/user_library.hpp"
#include "core/repository/user_book_progress.hpp"
#include "core/users/user_bounds.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/truncate.hpp"
#include "service/hardcover_sync/hardcover_sync.hpp"
#include "service/koreader/progress_sync.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace folioark::api::koreader_sync {

namespace {

namespace repo = core::repository;
using core::ApiError;

// The device of a position with none of its own: one the server wrote for the web reader or a
// Kobo. No KOReader device uses this id (theirs are hex digests), so every device takes it.
constexpr std::string_view default_device = "Folioark";
constexpr std::string_view default_device_id = "folioark";

// The 404 for an unknown document names it, cut: a device's ids are 32 hex digits, and an answer
// never echoes back the megabyte a caller may have sent as one.
constexpr std::size_t kShownDocumentBytes = 64;

ApiError unknown_document(std::string_view document) {
    const std::string_view shown = text::truncate_bytes(document, kShownDocumentBytes);
    return ApiError::not_found(
        fmt::format("Book not found for hash: {}{}", shown, shown.size() < document.size() ? "…" : ""));
}

// Seconds since 1970 of a stored "%Y-%m-%d %H:%M:%S" UTC time; nothing when it does not parse.
std::optional<std::int64_t> unix_seconds(const std::optional<std::string>& stored) {
    if (!stored || stored->size() != 19) return std::nullopt;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char tail = 0;
    if (std::sscanf(stored->c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6) {
        return std::nullopt;
    }
    using namespace std::chrono;
    const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!date.ok() || h > 23 || mi > 59 || s > 59 || h < 0 || mi < 0 || s < 0) return std::nullopt;
    const auto at = sys_days{date} + hours{h} + minutes{mi} + seconds{s};
    return duration_cast<seconds>(at.time_since_epoch()).count();
}

// The book file a device's document id stands for, among the books the user may see. A book
// hidden from the user answers exactly like an unknown id. The user's libraries and content
// restrictions are conditions of the one lookup, so any number of same-named files elsewhere
// never hides the user's own, and the lookup stops as soon as the device hangs up.
runtime::Task<repo::book_file::BookFileRow> find_document(const AppState& state, std::int64_t user_id,
                                                          const std::string& document,
                                                          const runtime::CancellationToken& gone) {
    auto found = co_await state.db.read([&](core::db::Connection& c) -> std::optional<repo::book_file::BookFileRow> {
        c.stop_on(gone);
        struct Release {
            core::db::Connection& c;
            ~Release() { c.stop_on(std::nullopt); }
        } release{c};
        core::query::SqlFilter visible;
        if (!repo::permissions::find_flag(c, user_id, auth::Permission::Admin).value_or(false)) {
            core::query::BrowseContext ctx;
            ctx.user_id = user_id;
            ctx.library_ids = repo::user_library::find_library_ids_for_user(c, user_id);
            visible = core::query::book_browse::visible_books_filter(c, ctx);
        }
        return repo::book_file::find_by_document_id(c, document, visible);
    });
    if (!found) throw unknown_document(document);
    co_return std::move(*found);
}

// The fraction whose upload stored `percent` (fraction * 100): of the doubles next to
// percent / 100 that give back exactly `percent`, the one with the shortest decimal form, so
// that a device reads back the very number it sent (0.57 is stored as 56.99999999999999, and
// 56.99999999999999 / 100 is not 0.57).
double fraction_of_percent(double percent) {
    const double q = percent / 100.0;
    const double candidates[] = {q, std::nextafter(q, -HUGE_VAL), std::nextafter(q, HUGE_VAL)};
    double best = q;
    std::size_t best_length = SIZE_MAX;
    for (const double c : candidates) {
        if (c * 100.0 != percent) continue;
        char text[32];
        const auto end = std::to_chars(text, text + sizeof text, c).ptr;
        const auto length = static_cast<std::size_t>(end - text);
        if (length < best_length) {
            best = c;
            best_length = length;
        }
    }
    return best;
}

void require_sync_enabled(const koreader_auth::KoreaderAuthUser& account) {
    if (!account.sync_enabled) throw ApiError::forbidden("KOReader sync is disabled");
}

// Whatever is stored comes back in every download and in the web reader, so an upload past the
// declared bounds is refused, not kept; refused here before the position is looked up.
constexpr std::size_t max_progress_bytes = core::users::size::koreader_progress.max;
constexpr std::size_t max_device_field_bytes = core::users::size::koreader_device.max;

// The device sends its position as a fraction of the book.
void check_device_upload(const KoreaderProgress& body) {
    check_byte_length("progress", body.progress, max_progress_bytes);
    check_byte_length("device", body.device, max_device_field_bytes);
    check_byte_length("device_id", body.device_id, max_device_field_bytes);
    if (body.percentage && !(*body.percentage >= 0.0 && *body.percentage <= 1.0)) {
        throw ApiError::bad_request("percentage must be a fraction from 0 to 1");
    }
}

}  // namespace

runtime::Task<http::Response> authorize(http::Request&, const Caller&) {
    co_return http::Response::json(200, R"({"authorized":"OK"})");
}

runtime::Task<http::Response> create_user(http::Request&, const Caller&) { co_return http::Response::empty(403); }

runtime::Task<http::Response> get_progress(http::Request& req, const Caller&) {
    const AppState& state = app_state(req);
    const auto& account = koreader_auth::koreader_auth_user(req);
    const auto document = http::path_param<std::string>(req, "bookHash");
    require_sync_enabled(account);
    auto finding = find_document(state, account.user_id, document, req.client_gone());
    const auto file = co_await std::move(finding);
    const std::int64_t user_id = account.user_id;
    const std::int64_t book_id = file.book_id;
    const auto row = co_await state.db.read(
        [&](core::db::Connection& c) { return repo::user_book_progress::find(c, user_id, book_id); });

    KoreaderProgress answer;
    answer.document = document;
    // A record without a KOReader position (one the web reader or a Kobo made, or an upload that
    // carried none) is no progress to the device: it answers as for a book never synced, rather
    // than a device name and a time that would stand for a position there is not.
    if (row && (row->koreader_progress || row->koreader_progress_percent)) {
        answer.progress = row->koreader_progress;
        // Stored on the 0-100 scale; the device reads back the fraction it sent.
        if (row->koreader_progress_percent) answer.percentage = fraction_of_percent(*row->koreader_progress_percent);
        answer.device = row->koreader_device.value_or(std::string(default_device));
        answer.device_id = row->koreader_device_id.value_or(std::string(default_device_id));
        answer.timestamp = unix_seconds(row->koreader_last_sync_time);
    }
    co_return http::Response::json(200, json::write_json(answer));
}

runtime::Task<http::Response> update_progress(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto blob = request_store(req, caller);
    const auto& account = koreader_auth::koreader_auth_user(req);
    auto body = co_await http::json_body<KoreaderProgress>(req);
    check_device_upload(body);
    require_sync_enabled(account);
    auto finding = find_document(state, account.user_id, body.document, req.client_gone());
    auto file = co_await std::move(finding);
    const std::int64_t book_id = file.book_id;
    service::koreader::DeviceProgress upload{std::move(body.progress), body.percentage, std::move(body.device),
                                             std::move(body.device_id)};
    auto storing = service::koreader::store_device_progress(state.db, blob, account.user_id,
                                                            account.sync_with_folioark_reader, std::move(file),
                                                            std::move(upload));
    std::optional<double> percent;
    try {
        percent = co_await std::move(storing);
    } catch (const core::DatabaseError& e) {
        // The file or its book was deleted while the position waited for the writer: nothing
        // was stored, and the device is told as for a document that was never there.
        if (!e.is_foreign_key_violation()) throw;
        throw unknown_document(body.document);
    }
    if (percent) {
        // The device is answered without waiting for Hardcover, and learns nothing of it.
        (void)co_await service::hardcover_sync::push_progress(state.db, state.config.metadata.endpoints.hardcover,
                                                              account.user_id, book_id, *percent, state.secrets);
    }
    co_return http::Response::empty(200);
}

}  // namespace folioark::api::koreader_sync
