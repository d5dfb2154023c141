/*
 * Reads and writes the email_recipient_v2 table, one statement or one small transaction for each
 * call. The two writes that store text, insert and update, run inside kept::write, which checks
 * the values and then the growth of the user's totals before the change stands. Moving the default
 * flag and deleting add no row and no text, so they go to the connection without that check.
 */
#include "core/repository/email_recipient.hpp"

#include "core/repository/kept.hpp"

#include "core/repository/atomically.hpp"
#include "core/repository/row_fields.hpp"

namespace folioark::core::repository {

EmailRecipientRow EmailRecipientRow::from_row(const db::Row& r) { return fields::decode_strict<EmailRecipientRow>(r); }

namespace email_recipient {

std::vector<EmailRecipientRow> list_for_user(db::Connection& c, std::int64_t user_id) {
    return c.fetch_all<EmailRecipientRow>("SELECT * FROM email_recipient_v2 WHERE user_id = ? ORDER BY id", user_id);
}

std::optional<EmailRecipientRow> find_by_id(db::Connection& c, std::int64_t id) {
    return c.fetch_optional<EmailRecipientRow>("SELECT * FROM email_recipient_v2 WHERE id = ?", id);
}

std::int64_t insert(db::Connection& c, std::int64_t user_id, std::string_view email, std::string_view name,
                    bool is_default) {
    namespace size = users::size;
    // The lambda's rowid is handed back only after the growth check has passed; a refusal throws
    // instead and the new row is undone.
    return kept::write(c, users::kind::email_recipients, user_id,
                       {{size::email_recipient_email, email}, {size::email_recipient_name, name}},
                       [&](db::Connection& w) {
                           w.execute("INSERT INTO email_recipient_v2 (user_id, email, name, is_default) VALUES (?, ?, ?, ?)",
                                     user_id, email, name, is_default);
                           return w.last_insert_rowid();
                       });
}

void update(db::Connection& c, std::int64_t user_id, std::int64_t id, std::string_view email, std::string_view name) {
    namespace size = users::size;
    // Both texts are checked against their bounds even when unchanged. A user already over a total
    // may still save texts that are no longer than before, and an id that matches no row changes
    // nothing silently.
    kept::write(c, users::kind::email_recipients, user_id,
                {{size::email_recipient_email, email}, {size::email_recipient_name, name}}, [&](db::Connection& w) {
                    w.execute("UPDATE email_recipient_v2 SET email = ?, name = ? WHERE id = ?", email, name, id);
                });
}

void set_default(db::Connection& c, std::int64_t user_id, std::int64_t id) {
    // Clearing comes first so that the row flagged next is the only one left. If 3 is the default
    // and 5 is chosen, both end at 0 and then 5 becomes 1. An id that is not the user's matches
    // nothing in the second statement, which leaves the user without a default.
    atomically(c, [&](db::Connection& tx) {
        tx.execute("UPDATE email_recipient_v2 SET is_default = 0 WHERE user_id = ?", user_id);
        tx.execute("UPDATE email_recipient_v2 SET is_default = 1 WHERE id = ? AND user_id = ?", id, user_id);
    });
}

void delete_by_id(db::Connection& c, std::int64_t id) { c.execute("DELETE FROM email_recipient_v2 WHERE id = ?", id); }

std::optional<EmailRecipientRow> find_first_by_user(db::Connection& c, std::int64_t user_id) {
    return c.fetch_optional<EmailRecipientRow>(
        "SELECT * FROM email_recipient_v2 WHERE user_id = ? ORDER BY id LIMIT 1", user_id);
}

// Empty when no recipient is flagged, even if the user has some; there is no fallback to the first
// one here.
std::optional<EmailRecipientRow> find_default_by_user(db::Connection& c, std::int64_t user_id) {
    return c.fetch_optional<EmailRecipientRow>(
        "SELECT * FROM email_recipient_v2 WHERE user_id = ? AND is_default = 1 LIMIT 1", user_id);
}

}  // namespace email_recipient
}  // namespace folioark::core::repository
