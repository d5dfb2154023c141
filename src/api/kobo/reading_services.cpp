#include "api/kobo/reading_services.hpp"

#include "api/auth/access.hpp"
#include "api/device_auth/kobo_auth.hpp"
#include "api/kobo/kobo_proxy.hpp"
#include "core/repository/book.hpp"
#include "core/repository/kept.hpp"
#include "core/repository/permissions.hpp"
#include "platform/http/extract.hpp"
#include "platform/http/router.hpp"
#include "platform/log/log.hpp"
#include "platform/text/unicode.hpp"
#include "service/kobo/annotation_ingest.hpp"
#include "service/kobo/reading_state_records.hpp"

#include <nlohmann/json.hpp>

namespace folioark::api::kobo {

namespace {

namespace ingest = service::kobo::annotation_ingest;

constexpr std::string_view kUnknownDeviceText =
    "This Kobo is not signed in to the server: sync it, then its highlights are taken at its next upload";

http::Response not_modified() {
    http::Response response(304);
    response.headers().set("ETag", "W/\"0\"");
    return response;
}

runtime::Task<std::string> read_body(http::Request& req) { co_return co_await http::body_bytes(req); }

// The user of a device id, only while that user may sync a Kobo: the device id is the only
// credential these calls carry.
runtime::Task<std::optional<std::int64_t>> user_for_device(const AppState& state, const http::Request& req) {
    auto resolving = kobo_auth::resolve_device_user(state, req);
    const auto user_id = co_await std::move(resolving);
    if (!user_id) co_return std::nullopt;
    try {
        const auto row = co_await state.db.read(
            [&](core::db::Connection& c) { return core::repository::permissions::find_by_user_id(c, *user_id); });
        if (row && (row->permission_admin || row->permission_sync_kobo)) co_return user_id;
    } catch (const std::exception&) {
    }
    co_return std::nullopt;
}

// The part of the path between "/api/v3/content/" and "/annotations", percent-decoded.
std::optional<std::string> annotations_content_id(std::string_view path) {
    constexpr std::string_view prefix = "/api/v3/content/";
    constexpr std::string_view suffix = "/annotations";
    if (!path.starts_with(prefix) || !path.ends_with(suffix) || path.size() <= prefix.size() + suffix.size()) {
        return std::nullopt;
    }
    const std::string_view raw = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    if (auto decoded = http::percent_decode_segment(raw)) return decoded;
    return std::string(raw);
}

runtime::Task<http::Response> stub_or_forwarded(http::Request& req, std::string_view stub) {
    const AppState& state = app_state(req);
    std::string body = co_await read_body(req);
    auto forwarding = forward_housekeeping_call(state, req, std::move(body));
    if (auto forwarded = co_await std::move(forwarding)) co_return std::move(*forwarded);
    co_return http::Response::json(200, std::string(stub));
}

}  // namespace

std::optional<std::int64_t> local_book_id(std::string_view content_id) {
    const auto bang = content_id.find("!!");
    const std::string_view head = text::trim(content_id.substr(0, bang));
    const auto id = service::kobo::reading_state::parse_book_id(head);
    if (!id || *id <= 0) return std::nullopt;
    return id;
}

runtime::Task<http::Response> answer_annotations_get(http::Request& req, const std::string& content_id) {
    const AppState& state = app_state(req);
    if (local_book_id(content_id)) co_return not_modified();
    auto checking = store_forwarding_enabled(state);
    if (!co_await std::move(checking)) co_return not_modified();
    auto forwarding = proxy_to_reading_services(state, "GET", req.path(), req.query(), req.headers(), std::string());
    auto result = co_await std::move(forwarding);
    if (const auto* failure = std::get_if<ProxyFailure>(&result)) {
        log::warn(reading_services_target, "Kobo annotations GET proxy failed, answering 304", {{"error", failure->error}});
        co_return not_modified();
    }
    co_return to_response(std::get<ProxiedResponse>(result));
}

runtime::Task<http::Response> handle_annotation_patch(http::Request& req, const std::string& content_id) {
    const AppState& state = app_state(req);
    std::string body = co_await read_body(req);
    if (const auto book_id = local_book_id(content_id)) {
        auto finding = user_for_device(state, req);
        const auto user_id = co_await std::move(finding);
        if (!user_id) {
            // Refused, never taken and dropped: the device keeps what it could not send, and sends
            // it again once a library sync has signed it in (a new token, sync turned back on, or
            // its place given to a newer reader all end a binding).
            log::warn(reading_services_target,
                      "Kobo annotation upload from an unknown device (no x-kobo-deviceid binding yet); the device "
                      "must complete one library sync first — refused, the device keeps them",
                      {{"content_id", content_id}});
            throw core::ApiError::conflict(std::string(kUnknownDeviceText));
        }
        const auto parsed = parse_any(body);
        if (!parsed) {
            log::warn(reading_services_target, "Kobo annotations PATCH: body is not JSON",
                      {{"error", "the body is not valid JSON"}});
            co_return http::Response::empty(204);
        }
        auto patch = ingest::parse_annotation_patch(*parsed);
        if (patch.skipped != 0) {
            log::warn(reading_services_target, "Kobo annotations PATCH: skipped unparseable entries",
                      {{"skipped", static_cast<std::int64_t>(patch.skipped)}});
        }
        if (patch.updates.empty() && patch.deletions.empty()) co_return http::Response::empty(204);
        const auto book = co_await state.db.read(
            [&](core::db::Connection& c) { return core::repository::book::find_by_id(c, *book_id); });
        if (!book) {
            log::warn(reading_services_target, "Kobo annotation upload for an unknown book — dropping",
                      {{"book_id", *book_id}});
            co_return http::Response::empty(204);
        }
        try {
            auto checking = auth::check_book_access(state.db, *user_id, *book_id);
            co_await std::move(checking);
        } catch (const std::exception& e) {
            log::warn(reading_services_target, "Kobo annotation upload for a book the user cannot access — dropping",
                      {{"book_id", *book_id}, {"user_id", *user_id}, {"error", e.what()}});
            co_return http::Response::empty(204);
        }
        try {
            auto ingesting = ingest::ingest_annotations(state.db, request_store(state, *user_id), *user_id, *book_id,
                                                        std::move(patch.updates), std::move(patch.deletions));
            co_await std::move(ingesting);
        } catch (const core::repository::kept::Refused&) {
            // Past the user's bounds: the device keeps the highlights it could not send.
            throw;
        } catch (const std::exception& e) {
            log::warn(reading_services_target, "Kobo annotation ingest failed", {{"book_id", *book_id}, {"error", e.what()}});
        }
        co_return http::Response::empty(204);
    }
    auto checking = store_forwarding_enabled(state);
    if (!co_await std::move(checking)) co_return http::Response::empty(204);
    auto forwarding = proxy_to_reading_services(state, "PATCH", req.path(), req.query(), req.headers(), std::move(body));
    auto result = co_await std::move(forwarding);
    if (const auto* failure = std::get_if<ProxyFailure>(&result)) {
        log::warn(reading_services_target, "Kobo annotations PATCH proxy failed", {{"error", failure->error}});
        co_return http::Response::empty(502);
    }
    co_return to_response(std::get<ProxiedResponse>(result));
}

runtime::Task<http::Response> get_annotations(http::Request& req, const Caller&) {
    const auto content_id = http::path_param<std::string>(req, "content_id");
    co_return co_await answer_annotations_get(req, content_id);
}

runtime::Task<http::Response> patch_annotations(http::Request& req, const Caller&) {
    const auto content_id = http::path_param<std::string>(req, "content_id");
    co_return co_await handle_annotation_patch(req, content_id);
}

runtime::Task<http::Response> v3_catch_all(http::Request& req, const Caller&) {
    if (const auto content_id = annotations_content_id(req.path())) {
        if (req.method() == "GET") co_return co_await answer_annotations_get(req, *content_id);
        if (req.method() == "PATCH") co_return co_await handle_annotation_patch(req, *content_id);
    }
    co_return co_await stub_or_forwarded(req, "{}");
}

runtime::Task<http::Response> user_storage(http::Request& req, const Caller&) {
    const bool metadata = req.path().ends_with("/Metadata");
    co_return co_await stub_or_forwarded(req, metadata ? R"({"continuationToken":null,"metadata":[]})" : "{}");
}

runtime::Task<http::Response> notebooks(http::Request& req, const Caller&) {
    co_return co_await stub_or_forwarded(req, R"({"data":[],"totalResults":0})");
}

runtime::Task<http::Response> check_for_changes(http::Request& req, const Caller&) {
    const AppState& state = app_state(req);
    const std::string body = co_await read_body(req);
    const auto empty = [] { return http::Response::json(200, "[]"); };
    const auto parsed = parse_any(body);
    const nlohmann::json value = parsed ? *parsed : nlohmann::json();
    bool recognised = parsed && value.is_array();
    if (recognised) {
        for (const auto& element : value) {
            const auto id = element.is_object() ? element.find("ContentId") : element.end();
            if (!element.is_object() || id == element.end() || !id->is_string()) {
                recognised = false;
                break;
            }
        }
    }
    if (!recognised) {
        log::debug(reading_services_target, "Kobo checkforchanges: unrecognized request shape, answering []");
        co_return empty();
    }
    const auto store_items = retain_store_entries(value);
    if (store_items.empty()) co_return empty();
    auto checking = store_forwarding_enabled(state);
    if (!co_await std::move(checking)) co_return empty();
    auto forwarding =
        proxy_to_reading_services(state, "POST", req.path(), req.query(), req.headers(), write_any(store_items));
    auto result = co_await std::move(forwarding);
    if (const auto* failure = std::get_if<ProxyFailure>(&result)) {
        log::warn(reading_services_target, "Kobo checkforchanges proxy failed, answering []", {{"error", failure->error}});
        co_return empty();
    }
    const auto& answer = std::get<ProxiedResponse>(result);
    if (answer.status == 401 || answer.status == 403) co_return to_response(answer);
    const auto parsed_upstream = parse_any(answer.body);
    const nlohmann::json upstream = parsed_upstream ? *parsed_upstream : nlohmann::json();
    nlohmann::json ids = nlohmann::json::array();
    bool readable = parsed_upstream && upstream.is_array();
    if (readable) {
        for (const auto& element : upstream) {
            if (element.is_string()) {
                ids.push_back(element);
            } else if (const auto id = element.is_object() ? element.find("ContentId") : element.end();
                       element.is_object() && id != element.end() && id->is_string()) {
                ids.push_back(*id);
            } else {
                readable = false;
                break;
            }
        }
    }
    if (!readable) {
        log::warn(reading_services_target, "Kobo checkforchanges: unrecognized upstream response, answering []");
        co_return empty();
    }
    nlohmann::json out = nlohmann::json::array();
    for (const auto& id : ids) {
        if (!local_book_id(id.get<std::string>())) out.push_back(id);
    }
    co_return http::Response::json(200, write_any(out));
}

nlohmann::json retain_store_entries(const nlohmann::json& entries) {
    nlohmann::json out = nlohmann::json::array();
    if (!entries.is_array()) return out;
    for (const auto& entry : entries) {
        if (!entry.is_object()) continue;
        const auto id = entry.find("ContentId");
        if (id == entry.end() || !id->is_string() || local_book_id(id->get<std::string>())) continue;
        out.push_back(entry);
    }
    return out;
}

RouteTable reading_services_routes() {
    const auto open = Access::anonymous();
    RouteTable table{
        {http::Method::Post, "/api/v3/content/checkforchanges", open, check_for_changes},
        {http::Method::Get, "/api/v3/content/{content_id}/annotations", open, get_annotations},
        {http::Method::Patch, "/api/v3/content/{content_id}/annotations", open, patch_annotations},
    };
    // Any method: the route table names each.
    for (const auto method : {http::Method::Get, http::Method::Post, http::Method::Put, http::Method::Patch,
                              http::Method::Delete}) {
        table.push_back({method, "/api/v3/{*rest}", open, v3_catch_all});
        table.push_back({method, "/api/UserStorage/{*rest}", open, user_storage});
        table.push_back({method, "/api/internal/notebooks", open, notebooks});
        table.push_back({method, "/api/internal/notebooks/{*rest}", open, notebooks});
        // The router answers a path it knows under another method with 405 and never tries
        // the catch-all: the methods the two paths above do not take go to it by name, as
        // every other call under /api/v3 does (forwarded, or the local stub).
        if (method != http::Method::Post) table.push_back({method, "/api/v3/content/checkforchanges", open, v3_catch_all});
        if (method != http::Method::Get && method != http::Method::Patch) {
            table.push_back({method, "/api/v3/content/{content_id}/annotations", open, v3_catch_all});
        }
    }
    // Every one of them may forward to the reading services: each holds an outward place, in
    // the share of the device's address (the routes are open; the handlers read the device).
    for (auto& row : table) row = std::move(row).outward();
    return table;
}

}  // namespace folioark::api::kobo
