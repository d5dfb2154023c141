/*
 * Keeps the queue of book sends in email_send and moves each row through its states. admit inserts
 * a row once admission has found room; begin, end and withdraw name in their WHERE clause the
 * states they may leave, so the changed-row count tells the caller whether its move took effect.
 * No function here opens a transaction, so admit's counts and insert hold together only inside the
 * caller's.
 */
#include "core/repository/email_send.hpp"

#include "core/repository/row_fields.hpp"

namespace folioark::core::repository {

EmailSendRow EmailSendRow::from_row(const db::Row& r) { return fields::decode_strict<EmailSendRow>(r); }

namespace email_send {

namespace size = users::size;

Admission admission(db::Connection& c, std::int64_t user_id, std::int64_t user_waiting, std::int64_t all_waiting) {
    // Each count stops at its bound: a seek into the status index, whatever the table holds.
    const auto mine = c.fetch_one<std::int64_t>(
        "SELECT COUNT(*) FROM (SELECT 1 FROM email_send WHERE user_id = ? AND status = 'WAITING' LIMIT ?)", user_id,
        user_waiting);
    // With a bound of 3 and 10 rows waiting, the inner select stops at 3, so the count equals the
    // bound and the user is full; 2 rows waiting pass. A bound of 0 admits nothing. The user's own
    // bound is tested first, so it is the one reported when both are reached.
    if (mine >= user_waiting) return Admission::UserFull;
    const auto all = c.fetch_one<std::int64_t>(
        "SELECT COUNT(*) FROM (SELECT 1 FROM email_send WHERE status = 'WAITING' LIMIT ?)", all_waiting);
    if (all >= all_waiting) return Admission::AllFull;
    return Admission::Admitted;
}

Admitted admit(db::Connection& writer, const EmailSendValues& v, std::int64_t user_waiting, std::int64_t all_waiting) {
    if (const auto outcome = admission(writer, v.user_id, user_waiting, all_waiting); outcome != Admission::Admitted) {
        return {outcome, 0};
    }
    // The status is not among the columns, so the table's default makes the new row WAITING.
    writer.execute(
        "INSERT INTO email_send (user_id, username, book_id, book_file_id, provider_id, recipient, title) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        v.user_id, users::cut_to(size::email_send_username, v.username), v.book_id, v.book_file_id, v.provider_id,
        users::cut_to(size::email_recipient_email, v.recipient), users::cut_to(size::email_send_title, v.title));
    const auto id = writer.last_insert_rowid();
    // OFFSET skips the newest ended sends and the rest are deleted: if 50 are kept and 52 have
    // ended, the two lowest ids go. SQLite takes OFFSET only after a LIMIT, and -1 means no limit.
    // Sends still waiting or running are neither counted nor removed.
    writer.execute(
        "DELETE FROM email_send WHERE id IN (SELECT id FROM email_send WHERE user_id = ? AND status IN ('SENT', "
        "'FAILED') ORDER BY id DESC LIMIT -1 OFFSET ?)",
        v.user_id, ended_sends_kept);
    return {Admission::Admitted, id};
}

bool withdraw(db::Connection& writer, std::int64_t id) {
    return writer.execute("DELETE FROM email_send WHERE id = ? AND status = 'WAITING'", id) > 0;
}

bool begin(db::Connection& writer, std::int64_t id) {
    return writer.execute("UPDATE email_send SET status = 'SENDING' WHERE id = ? AND status = 'WAITING'", id) > 0;
}

bool end(db::Connection& writer, std::int64_t id, bool sent, std::string_view reason) {
    const auto cut = users::cut_to(size::email_send_reason, reason);
    // WAITING is accepted too, so a send can fail before begin was called. A sent row stores NULL
    // as its reason, whatever the caller passed.
    return writer.execute(
               "UPDATE email_send SET status = ?, reason = ?, ended_at = datetime('now') WHERE id = ? AND status IN "
               "('WAITING', 'SENDING')",
               sent ? email_send_status::sent : email_send_status::failed,
               sent ? std::optional<std::string>() : std::optional<std::string>(cut), id) > 0;
}

std::vector<EmailSendRow> end_unfinished(db::Connection& writer, std::string_view reason) {
    const auto cut = users::cut_to(size::email_send_reason, reason);
    // Update and read are one statement, so no send can end between them; the rows returned
    // already carry FAILED and the cut reason.
    return writer.fetch_all<EmailSendRow>(
        "UPDATE email_send SET status = 'FAILED', reason = ?, ended_at = datetime('now') WHERE status IN ('WAITING', "
        "'SENDING') RETURNING *",
        cut);
}

std::optional<EmailSendRow> find(db::Connection& c, std::int64_t id) {
    return c.fetch_optional<EmailSendRow>("SELECT * FROM email_send WHERE id = ?", id);
}

}  // namespace email_send
}  // namespace folioark::core::repository
