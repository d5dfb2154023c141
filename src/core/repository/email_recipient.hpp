#pragma once
// The addresses each user sends books to; at most one is the user's default (is_default).

#include "core/db/connection.hpp"
#include "core/repository/row_columns.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::core::repository {

struct EmailRecipientRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string email;
    std::string name;
    bool is_default = false;
    std::optional<std::string> created_at;

    static constexpr auto columns() {
        using S = EmailRecipientRow;
        return fields::columns(fields::column("id", &S::id), fields::column("user_id", &S::user_id),
                               fields::column("email", &S::email), fields::column("name", &S::name),
                               fields::column("is_default", &S::is_default),
                               fields::column("created_at", &S::created_at));
    }
    static EmailRecipientRow from_row(const db::Row& r);
};

namespace email_recipient {

// The user's own recipients, ascending id.
std::vector<EmailRecipientRow> list_for_user(db::Connection& c, std::int64_t user_id);
std::optional<EmailRecipientRow> find_by_id(db::Connection& c, std::int64_t id);
// Stores the flag as given and touches no other row; returns the new id. An address the user
// already saved fails on UNIQUE(user_id, email).
std::int64_t insert(db::Connection& c, std::int64_t user_id, std::string_view email, std::string_view name,
                    bool is_default);
void update(db::Connection& c, std::int64_t user_id, std::int64_t id, std::string_view email, std::string_view name);
// Clears the user's flags, then flags `id` when it is the user's; one transaction.
void set_default(db::Connection& c, std::int64_t user_id, std::int64_t id);
void delete_by_id(db::Connection& c, std::int64_t id);
std::optional<EmailRecipientRow> find_first_by_user(db::Connection& c, std::int64_t user_id);
std::optional<EmailRecipientRow> find_default_by_user(db::Connection& c, std::int64_t user_id);

}  // namespace email_recipient

}  // namespace folioark::core::repository
