#pragma once
// Turning failures and results into replies. The HTTP layer turns an HttpReply into its
// own response; nothing here knows the transport.
//
// Failures caused by the request (401, 403, 404, 409, 400, 413, 429) reach the client with
// the handler's own text. Server-side failures are logged at ERROR under
// "folioark_api::response" with their cause in the field `error` and answered with a fixed
// message, so internals (SQL, paths, peer answers) never reach the client.

#include "api/response/timestamp.hpp"
#include "core/error/api_error.hpp"
#include "platform/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::api::response {

inline constexpr std::string_view log_target = "folioark_api::response";
inline constexpr std::string_view json_content_type = "application/json";

// A finished reply as plain values: the router copies these into its Response.
struct HttpReply {
    std::uint16_t status = 200;
    std::string content_type;
    std::string body;
};

// HTTP status numbers are written as plain JSON numbers.
struct StatusCodec {
    using value_type = std::uint16_t;
    void read(json::TextReader& r, std::uint16_t& out) const {
        out = static_cast<std::uint16_t>(json::detail::read_unsigned(r, 65535, "u16"));
    }
    void write(json::Writer& w, std::uint16_t value) const { w.unsigned_integer(value); }
};

// The date-time of the success envelope, written when the envelope is written.
struct EnvelopeTimestampCodec {
    using value_type = LocalDateTime;
    void write(json::Writer& w, const LocalDateTime& value) const {
        w.string(format_rfc3339(value, ZeroOffset::z));
    }
};

// The JSON body of every error reply.
struct ErrorResponseBody {
    std::uint16_t status = 500;
    std::string message;
    std::string timestamp;  // format A, fixed when the body is built
    std::optional<std::vector<std::string>> details;

    static constexpr auto json_record() {
        using S = ErrorResponseBody;
        return json::record("ErrorResponseBody", json::required("status", &S::status, StatusCodec{}),
                            json::required("message", &S::message), json::required("timestamp", &S::timestamp),
                            json::optional("details", &S::details).omit_when_empty());
    }
};

// The success envelope some endpoints wrap around their result.
template <class T>
struct ApiResponseBody {
    std::uint16_t status = 200;
    std::string message;
    std::optional<T> data;
    LocalDateTime timestamp;

    ApiResponseBody() = default;
    ApiResponseBody(std::uint16_t status_code, std::string_view text, std::optional<T> payload = std::nullopt)
        : status(status_code), message(text), data(std::move(payload)), timestamp(LocalDateTime::now()) {}
    ApiResponseBody(std::uint16_t status_code, std::string&& text, std::optional<T> payload = std::nullopt)
        : status(status_code), message(std::move(text)), data(std::move(payload)), timestamp(LocalDateTime::now()) {}
    ApiResponseBody(std::uint16_t status_code, const char* text, std::optional<T> payload = std::nullopt)
        : ApiResponseBody(status_code, std::string_view(text), std::move(payload)) {}

    static constexpr auto json_record() {
        using S = ApiResponseBody;
        return json::record("ApiResponseBody", json::required("status", &S::status, StatusCodec{}),
                            json::required("message", &S::message),
                            json::optional("data", &S::data).omit_when_empty(),
                            json::required("timestamp", &S::timestamp, EnvelopeTimestampCodec{}));
    }
};

// The reply for an error: its status, the client message, and for server-side kinds the
// ERROR log line with the cause.
HttpReply into_response(const core::ApiError& error);
// The same reply shape straight from a status and message; logs nothing.
HttpReply error_response(std::uint16_t status, std::string_view message);
// Any JSON text as a reply.
HttpReply json_reply(std::uint16_t status, std::string body);

}  // namespace folioark::api::response
