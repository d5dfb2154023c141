/*
 * Carries the e-mail endpoints' JSON to and from plain structs. Each json_record pairs a wire name
 * with a member, so renaming a member leaves the JSON alone while changing a quoted name changes
 * it for clients. A member initialiser beside a defaulted field is the value a body gets by
 * leaving that field out. The records check no ownership: start_send does that for the ids of a
 * send.
 */
#pragma once
// The e-mail records: providers and recipients as answered (a provider never with its password
// or token), their create/update requests, and the send request.

#include "core/models/enums.hpp"
#include "platform/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace folioark::api::email {

using core::models::enums::EmailProviderType;

// user_id names the owner; shared lets other users send through the provider too, as
// resolve_provider accepts either.
struct EmailProviderDto {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string name;
    std::string host;
    std::int32_t port = 0;
    std::string username;
    std::optional<std::string> from_address;
    bool auth = false;
    bool start_tls = false;
    // A send without a provider id finds its default through the user's preference record, not
    // through this flag.
    bool default_provider = false;
    bool shared = false;
    std::optional<std::string> created_at;
    EmailProviderType provider_type = EmailProviderType::Smtp;

    static constexpr auto json_record() {
        using S = EmailProviderDto;
        using namespace json;
        return record("EmailProviderDto", required("id", &S::id), required("userId", &S::user_id),
                      required("name", &S::name), required("host", &S::host), required("port", &S::port),
                      required("username", &S::username), optional("fromAddress", &S::from_address),
                      required("auth", &S::auth), required("startTls", &S::start_tls),
                      required("defaultProvider", &S::default_provider), required("shared", &S::shared),
                      optional("createdAt", &S::created_at), required("providerType", &S::provider_type));
    }
};

// Has no default flag, which is set by its own set-default route. An omitted startTls reads as
// false and cannot be told from one sent as false.
struct CreateProviderRequest {
    std::string name;
    std::string host;
    std::int32_t port = 0;
    std::string username;
    std::string password;
    std::optional<std::string> from_address;
    bool auth = false;
    bool start_tls = false;
    bool shared = false;
    EmailProviderType provider_type = EmailProviderType::Smtp;

    static constexpr auto json_record() {
        using S = CreateProviderRequest;
        using namespace json;
        return record("CreateProviderRequest", required("name", &S::name), required("host", &S::host),
                      required("port", &S::port), required("username", &S::username),
                      required("password", &S::password), optional("fromAddress", &S::from_address),
                      defaulted("auth", &S::auth), defaulted("startTls", &S::start_tls),
                      defaulted("shared", &S::shared), defaulted("providerType", &S::provider_type));
    }
};

struct EmailRecipientDto {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string email;
    std::string name;
    bool default_recipient = false;
    std::optional<std::string> created_at;

    static constexpr auto json_record() {
        using S = EmailRecipientDto;
        using namespace json;
        return record("EmailRecipientDto", required("id", &S::id), required("userId", &S::user_id),
                      required("email", &S::email), required("name", &S::name),
                      required("defaultRecipient", &S::default_recipient), optional("createdAt", &S::created_at));
    }
};

// Unlike a new provider, a new recipient can ask to be the default in the same request.
struct CreateRecipientRequest {
    std::string email;
    std::string name;
    bool default_recipient = false;

    static constexpr auto json_record() {
        using S = CreateRecipientRequest;
        using namespace json;
        return record("CreateRecipientRequest", required("email", &S::email), required("name", &S::name),
                      defaulted("defaultRecipient", &S::default_recipient));
    }
};

// Only the book is required: {"bookId": 7} sends book 7 through the caller's default provider to
// the default recipient.
struct SendBookRequest {
    std::int64_t book_id = 0;
    // Empty means the caller's default, refused as a bad request when none is configured; a given
    // id must be the caller's own or shared.
    std::optional<std::int64_t> provider_id;
    // Empty means the default recipient; a given id must be the caller's own, since recipients are
    // not shared.
    std::optional<std::int64_t> recipient_id;
    // Empty picks the first file of the book marked is_book; a file of another book answers as not
    // found.
    std::optional<std::int64_t> book_file_id;

    static constexpr auto json_record() {
        using S = SendBookRequest;
        using namespace json;
        // The ids may also be left out of the array form.
        return record("SendBookRequest", required("bookId", &S::book_id), defaulted("providerId", &S::provider_id),
                      defaulted("recipientId", &S::recipient_id), defaulted("bookFileId", &S::book_file_id));
    }
};

}  // namespace folioark::api::email
