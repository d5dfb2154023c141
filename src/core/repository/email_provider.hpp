#pragma once
// The outgoing mail providers of each user (an SMTP server or a JMAP mail account, either of
// them optionally shared with every user) and the provider each user chose as default.
//
// A user's default provider is kept twice: the `is_default` flag, which set_default keeps on at
// most one of the user's own rows, and the preference row, which may name another user's shared
// provider. Sending follows the preference row; the API shows the flag.

#include "core/db/connection.hpp"
#include "core/models/enums.hpp"
#include "core/repository/row_columns.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::core::repository {

using models::enums::EmailProviderType;

struct EmailProviderRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string name;
    std::string host;
    std::int32_t port = 0;
    std::string username;
    // As stored: sealed ("enc:v1:…") or, for rows written before sealing, in clear.
    // Kept as it is (sealed); `given_password` is the password as the user gave it, bounded as
    // such (empty when the stored one is kept).
    std::string password;
    std::string given_password;
    std::optional<std::string> from_address;
    bool auth = false;
    bool start_tls = false;
    bool is_default = false;
    std::optional<std::string> created_at;
    bool shared = false;
    EmailProviderType provider_type = EmailProviderType::Smtp;

    static constexpr auto columns() {
        using S = EmailProviderRow;
        return fields::columns(
            fields::column("id", &S::id),
            fields::column("user_id", &S::user_id),
            fields::column("name", &S::name),
            fields::column("host", &S::host),
            fields::column("port", &S::port),
            fields::column("username", &S::username),
            fields::column("password", &S::password),
            fields::column("from_address", &S::from_address),
            fields::column("auth", &S::auth),
            fields::column("start_tls", &S::start_tls),
            fields::column("is_default", &S::is_default),
            fields::column("created_at", &S::created_at),
            fields::column("shared", &S::shared),
            fields::column("provider_type", &S::provider_type));
    }
    static EmailProviderRow from_row(const db::Row& r);
};

struct UserEmailProviderPreferenceRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::int64_t email_provider_id = 0;

    static constexpr auto columns() {
        using S = UserEmailProviderPreferenceRow;
        return fields::columns(fields::column("id", &S::id), fields::column("user_id", &S::user_id),
                               fields::column("email_provider_id", &S::email_provider_id));
    }
    static UserEmailProviderPreferenceRow from_row(const db::Row& r);
};

// The values a provider is created or changed with.
struct EmailProviderValues {
    std::string name;
    std::string host;
    std::int32_t port = 0;
    std::string username;
    // Kept as it is (sealed); `given_password` is the password as the user gave it, bounded as
    // such (empty when the stored one is kept).
    std::string password;
    std::string given_password;
    std::optional<std::string> from_address;
    bool auth = false;
    bool start_tls = false;
    bool shared = false;
    EmailProviderType provider_type = EmailProviderType::Smtp;
};

namespace email_provider {

// The user's own providers and every shared one, ascending id.
std::vector<EmailProviderRow> list_for_user(db::Connection& c, std::int64_t user_id);
std::optional<EmailProviderRow> find_by_id(db::Connection& c, std::int64_t id);
// Stores is_default 0; returns the new id. A name the user already uses fails on
// UNIQUE(user_id, name).
std::int64_t insert(db::Connection& c, std::int64_t user_id, const EmailProviderValues& values);
// Owner, default flag and creation time stay.
void update(db::Connection& c, std::int64_t user_id, std::int64_t id, const EmailProviderValues& values);
// Clears the user's own flags, then flags `id` when it is one of the user's own rows; both in
// one transaction, so overlapping calls leave at most one flag.
void set_default(db::Connection& c, std::int64_t user_id, std::int64_t id);
void delete_by_id(db::Connection& c, std::int64_t id);
// The user's own provider with the lowest id (shared providers of others are not considered).
std::optional<EmailProviderRow> find_first_by_user(db::Connection& c, std::int64_t user_id);
std::optional<UserEmailProviderPreferenceRow> find_preference_by_user(db::Connection& c, std::int64_t user_id);
// Replaces the user's preference row (one transaction).
void set_preference(db::Connection& c, std::int64_t user_id, std::int64_t provider_id);
void delete_preference(db::Connection& c, std::int64_t user_id);

}  // namespace email_provider

}  // namespace folioark::core::repository
