#include "api/response/response.hpp"

#include "api/response/http_response.hpp"


#include "platform/json/write.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>

namespace folioark::api::response {

using core::ApiErrorKind;

namespace {

struct ServerSide {
    std::uint16_t status;
    std::string_view client_message;
    std::string_view log_message;
};

// The kinds whose cause stays in the log; nullopt for the ones the client is told.
std::optional<ServerSide> server_side(const core::ApiError& error) {
    switch (error.kind()) {
        case ApiErrorKind::Config: return ServerSide{500, "Internal server error", "Configuration error"};
        case ApiErrorKind::Database: return ServerSide{500, "Internal server error", "Database error"};
        case ApiErrorKind::Io: return ServerSide{500, "Internal server error", "I/O error"};
        case ApiErrorKind::Storage: return ServerSide{502, "Storage backend error", "Storage error"};
        case ApiErrorKind::Internal: return ServerSide{500, "Internal server error", "Internal error"};
        default: return std::nullopt;
    }
}

std::uint16_t client_status(ApiErrorKind kind) {
    switch (kind) {
        case ApiErrorKind::Unauthorized: return 401;
        case ApiErrorKind::Forbidden: return 403;
        case ApiErrorKind::NotFound: return 404;
        case ApiErrorKind::Conflict: return 409;
        case ApiErrorKind::BadRequest: return 400;
        case ApiErrorKind::PayloadTooLarge: return 413;
        case ApiErrorKind::TooManyRequests: return 429;
        case ApiErrorKind::Unprocessable: return 422;
        case ApiErrorKind::BadGateway: return 502;
        case ApiErrorKind::Busy: return 503;
        default: return 500;
    }
}

}  // namespace

HttpReply json_reply(std::uint16_t status, std::string body) {
    return HttpReply{status, std::string(json_content_type), std::move(body)};
}

HttpReply error_response(std::uint16_t status, std::string_view message) {
    ErrorResponseBody body;
    body.status = status;
    body.message = std::string(message);
    body.timestamp = error_timestamp_now();
    return json_reply(status, json::write_json(body));
}

HttpReply into_response(const core::ApiError& error) {
    // A query that expected a row and found none is the client asking for something absent.
    if (error.kind() == ApiErrorKind::Database && error.is_row_not_found()) {
        return error_response(404, "Resource not found");
    }
    // A heavy read stopped at its time limit: the client may try again later.
    if (error.kind() == ApiErrorKind::Database && error.is_time_limit()) {
        log::warn(log_target, "Heavy read stopped", {{"error", error.payload()}});
        return error_response(503, error.payload());
    }
    // The file or its directory is read-only: every write fails the same way until an
    // administrator changes that, which the answer and the log say.
    if (error.kind() == ApiErrorKind::Database && error.is_read_only()) {
        log::error(log_target, "Catalogue is read-only", {{"error", error.payload()}});
        return error_response(503, error.is_read_only_disk() ? core::read_only_disk_text : core::read_only_text);
    }
    // A write that names a row gone meanwhile (deleted while the request waited for the
    // writer) is the caller's thing not found, never a server fault. The writes that know what
    // they name say it themselves (not_found_if_gone); this answers any that do not.
    if (error.kind() == ApiErrorKind::Database && core::DatabaseError(error.payload()).is_foreign_key_violation()) {
        log::warn(log_target, "Write refers to a row that is gone", {{"error", error.payload()}});
        return error_response(404, "Resource not found");
    }
    // The server's own cache directory, not the book store: the answer names it, so that an
    // operator frees or fixes that disk and not the bucket's.
    if (error.kind() == ApiErrorKind::Storage && error.is_cache()) {
        if (error.is_no_space()) {
            log::error(log_target, "Cache directory is full", {{"error", error.payload()}});
            return error_response(507, core::cache_no_space_text);
        }
        if (error.is_cache_read_only()) {
            log::error(log_target, "Cache directory cannot be written", {{"error", error.payload()}});
            return error_response(503, core::cache_read_only_text);
        }
        log::error(log_target, "Cache directory error", {{"error", error.payload()}});
        return error_response(500, core::cache_failure_text);
    }
    // A full disk under the book store or under the catalogue: 507 either way, naming which.
    if (error.kind() == ApiErrorKind::Storage && error.is_no_space()) {
        log::error(log_target, "Storage is full", {{"error", error.payload()}});
        return error_response(507, core::no_space_text);
    }
    if (error.kind() == ApiErrorKind::Database && error.is_no_space()) {
        log::error(log_target, "Catalogue disk is full", {{"error", error.payload()}});
        return error_response(507, core::catalogue_no_space_text);
    }
    if (error.kind() == ApiErrorKind::Storage && error.storage_fault() != core::StorageFault::Unknown) {
        // The kind of store failure, never the store's own text (it names keys).
        log::error(log_target, "Storage error", {{"error", error.payload()}, {"fault", core::storage_fault_word(error.storage_fault())}});
        return error_response(502, fmt::format("Storage backend error: {}", core::storage_fault_advice(error.storage_fault())));
    }
    if (const auto fixed = server_side(error)) {
        log::error(log_target, fixed->log_message, {{"error", error.payload()}});
        return error_response(fixed->status, fixed->client_message);
    }
    return error_response(client_status(error.kind()), error.payload());
}

http::Response message_response(std::string text) {
    return http::Response::json(200, json::write_json(ApiResponseBody<bool>(200, std::move(text))));
}

}  // namespace folioark::api::response
