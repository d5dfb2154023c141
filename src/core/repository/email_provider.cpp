/*
 * Stores mail providers and each user's chosen one. insert and update both pass through the local
 * write helper, which hands kept::write the text fields with their size kinds and the statement to
 * run as a callback. The default flag and the preference row are written apart: set_default
 * changes only the flag, set_preference only the row.
 */
#include "core/repository/email_provider.hpp"

#include "core/repository/kept.hpp"

#include "core/repository/atomically.hpp"
#include "core/repository/row_fields.hpp"

namespace folioark::core::repository {

EmailProviderRow EmailProviderRow::from_row(const db::Row& r) { return fields::decode_strict<EmailProviderRow>(r); }

UserEmailProviderPreferenceRow UserEmailProviderPreferenceRow::from_row(const db::Row& r) {
    return fields::decode_strict<UserEmailProviderPreferenceRow>(r);
}

namespace email_provider {

std::vector<EmailProviderRow> list_for_user(db::Connection& c, std::int64_t user_id) {
    // A user's own shared provider meets both conditions but is still one row, so it is listed
    // once.
    return c.fetch_all<EmailProviderRow>("SELECT * FROM email_provider_v2 WHERE user_id = ? OR shared = 1 ORDER BY id",
                                         user_id);
}

std::optional<EmailProviderRow> find_by_id(db::Connection& c, std::int64_t id) {
    return c.fetch_optional<EmailProviderRow>("SELECT * FROM email_provider_v2 WHERE id = ?", id);
}

namespace {
// Shared by insert and update so both submit the same fields. The password is represented by
// given_password, the text the user typed, while the statements store v.password, whose sealed
// form has another length.
template <class F>
auto write(db::Connection& c, std::int64_t user_id, const EmailProviderValues& v, F&& fn) {
    namespace size = users::size;
    return kept::write(c, users::kind::email_providers, user_id,
                       {{size::email_provider_name, v.name},
                        {size::email_provider_host, v.host},
                        {size::email_provider_username, v.username},
                        {size::email_provider_password, v.given_password},
                        {size::email_provider_from_address, v.from_address}},
                       fn);
}
}  // namespace

std::int64_t insert(db::Connection& c, std::int64_t user_id, const EmailProviderValues& v) {
    // The id is read inside the callback, on the connection that ran the insert, and handed back
    // through write.
    return write(c, user_id, v, [&](db::Connection& w) {
        w.execute(
            "INSERT INTO email_provider_v2 (user_id, name, host, port, username, password, from_address, auth, "
            "start_tls, is_default, shared, provider_type) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?)",
            user_id, v.name, v.host, v.port, v.username, v.password, v.from_address, v.auth, v.start_tls, v.shared,
            v.provider_type);
        return w.last_insert_rowid();
    });
}

// The row is found by id alone; user_id only goes to kept::write. The password column is written
// each time, so to keep the stored password the caller passes its sealed text back in v.password.
void update(db::Connection& c, std::int64_t user_id, std::int64_t id, const EmailProviderValues& v) {
    write(c, user_id, v, [&](db::Connection& w) {
        w.execute(
            "UPDATE email_provider_v2 SET name = ?, host = ?, port = ?, username = ?, password = ?, from_address = ?, "
            "auth = ?, start_tls = ?, shared = ?, provider_type = ? WHERE id = ?",
            v.name, v.host, v.port, v.username, v.password, v.from_address, v.auth, v.start_tls, v.shared,
            v.provider_type, id);
    });
}

void set_default(db::Connection& c, std::int64_t user_id, std::int64_t id) {
    atomically(c, [&](db::Connection& tx) {
        // Clearing has to come first, or it would wipe the flag just set. When `id` is not one of
        // the user's rows the second statement matches nothing, and the user is left with no
        // flagged provider.
        tx.execute("UPDATE email_provider_v2 SET is_default = 0 WHERE user_id = ?", user_id);
        tx.execute("UPDATE email_provider_v2 SET is_default = 1 WHERE id = ? AND user_id = ?", id, user_id);
    });
}

void delete_by_id(db::Connection& c, std::int64_t id) { c.execute("DELETE FROM email_provider_v2 WHERE id = ?", id); }

std::optional<EmailProviderRow> find_first_by_user(db::Connection& c, std::int64_t user_id) {
    return c.fetch_optional<EmailProviderRow>(
        "SELECT * FROM email_provider_v2 WHERE user_id = ? ORDER BY id LIMIT 1", user_id);
}

std::optional<UserEmailProviderPreferenceRow> find_preference_by_user(db::Connection& c, std::int64_t user_id) {
    return c.fetch_optional<UserEmailProviderPreferenceRow>(
        "SELECT * FROM user_email_provider_preference WHERE user_id = ?", user_id);
}

void set_preference(db::Connection& c, std::int64_t user_id, std::int64_t provider_id) {
    // The field list is empty because the row holds only ids and no text to bound. Deleting before
    // inserting leaves the user one row, whether or not there was a choice before.
    kept::write(c, users::kind::email_provider_choices, user_id, {}, [&](db::Connection& tx) {
        tx.execute("DELETE FROM user_email_provider_preference WHERE user_id = ?", user_id);
        tx.execute("INSERT INTO user_email_provider_preference (user_id, email_provider_id) VALUES (?, ?)", user_id,
                   provider_id);
    });
}

void delete_preference(db::Connection& c, std::int64_t user_id) {
    c.execute("DELETE FROM user_email_provider_preference WHERE user_id = ?", user_id);
}

}  // namespace email_provider
}  // namespace folioark::core::repository
