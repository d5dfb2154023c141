/*
 * Carries one queued send from waiting to a recorded end. dispatch_email registers the send, waits
 * for a place, marks its record as begun, runs deliver and passes the outcome to record_send_end.
 * A failure travels as an optional text, where no text means sent, and exceptions are turned into
 * such texts on the way. The send's database record decides who may act: begin and end each report
 * whether this call made the change, and a caller that did not stays silent. end_unfinished_sends
 * does the same closing work for sends that no task is left to finish.
 */
#include "service/mail/dispatch.hpp"

#include "core/error/error_text.hpp"
#include "core/repository/audit_log.hpp"
#include "core/repository/book.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/email_provider.hpp"
#include "core/repository/email_send.hpp"
#include "core/repository/permissions.hpp"
#include "platform/log/log.hpp"
#include "service/content/content_resolver.hpp"
#include "service/mail/book_attachment.hpp"
#include "service/mail/fastmail.hpp"
#include "service/mail/smtp_delivery.hpp"


namespace folioark::service::mail {
namespace {

namespace repo = core::repository;

constexpr std::string_view kSendLogTarget = "folioark_api::email";

// The provider's password or token in clear, from its stored form.
std::string open_secret(const secrets::SecretBoxHandle& box, const std::string& stored) {
    // With no box configured, a stored value that is not sealed is taken as clear text; a sealed
    // one cannot be used and throws.
    if (box) return box->open(stored);
    if (secrets::SecretBox::is_sealed(stored)) throw secrets::SecretError("No key to open the stored secret");
    return stored;
}

// What the request chose, as it is now: the provider may have been changed, unshared or
// deleted, the book file replaced by a newer version, the book deleted, while the send waited.
struct Chosen {
    // The sender may still send books by e-mail: a right removed while the send waited ends it.
    bool may_send = false;
    // Empty when the provider has been deleted; deliver then ends the send with a text of its own.
    std::optional<repo::EmailProviderRow> provider;
    // Speaks of the provider's owner, not of the sender; it becomes smtp_any_address in the
    // options.
    bool owner_admin = false;
    std::optional<repo::book_file::BookFileRow> file;
    bool book_live = false;
};

// Gives nothing on success, else the text to record as the reason. What it lets escape, such as a
// failed database read, is caught by dispatch_email.
runtime::Task<std::optional<std::string>> deliver(const EmailDispatchJob& job, const MailSends::Entry& entry) {
    const auto provider_id = job.send.provider_id;
    const auto file_id = job.send.book_file_id;
    const auto book_id = job.send.book_id;
    const auto user_id = job.send.user_id;
    // The ids are captured by value, so the closure does not depend on where the read runs it.
    auto reading = job.db.read([user_id, provider_id, file_id, book_id](core::db::Connection& c) {
        Chosen out;
        const auto sender = repo::permissions::find_by_user_id(c, user_id);
        out.may_send = sender && (sender->permission_admin || sender->permission_email_book);
        out.provider = repo::email_provider::find_by_id(c, provider_id);
        if (out.provider) {
            // Looked up by the provider's user_id: when user 7 sends through a provider shared by
            // administrator 1, it is user 1's rights that count here.
            const auto rights = repo::permissions::find_by_user_id(c, out.provider->user_id);
            out.owner_admin = rights && rights->permission_admin;
        }
        out.file = repo::book_file::find_by_id(c, file_id);
        out.book_live = repo::book::find_by_id(c, book_id).has_value();
        return out;
    });
    auto chosen = co_await std::move(reading);
    if (!chosen.may_send) co_return "No permission to send books by email";
    if (!chosen.provider) co_return "Email provider not found";
    auto& provider = *chosen.provider;
    // Sharing may have been withdrawn during the wait; the owner needs no sharing to use the
    // provider.
    if (provider.user_id != job.send.user_id && !provider.shared) co_return "Access denied";
    if (!chosen.book_live) co_return "Book not found";
    // The file is found by its own id, so its book is compared too: a file now belonging to
    // another book is not sent under this title.
    if (!chosen.file || chosen.file->book_id != job.send.book_id) co_return "Book file not found";

    // A copy for this send alone, as the owner's right and the entry's cancel flag differ from one
    // send to the next.
    MailOptions options = job.options;
    options.smtp_any_address = chosen.owner_admin;
    options.cancel = entry.cancel();

    // The local copy, made again if the cache let it go while the send waited, and read as the
    // transport takes it.
    std::shared_ptr<BookAttachment> attachment;
    std::string read_failure;
    try {
        // The path is resolved before the record is read, and the record's size and digest are
        // what the attachment will hold the copy to. Any throw on the way leaves attachment null,
        // which is the sign of failure below.
        auto copying = content::resolve_local_file(*job.store, *chosen.file);
        const auto path = co_await std::move(copying);
        auto recording = content::payload_record(*job.store, *chosen.file);
        const auto record = co_await std::move(recording);
        attachment = BookAttachment::open(path, record.size, record.sha256);
    } catch (const std::exception& e) {
        read_failure = core::error_text(e);
    }
    if (!attachment) co_return "Failed to read book file: " + read_failure;

    if (provider.provider_type == repo::EmailProviderType::FastmailApi) {
        // The token is opened now, for this send's requests alone, and goes with them.
        try {
            // Replaces the password only in the row held in memory by this task; the database
            // keeps the stored form.
            provider.password = open_secret(job.secrets, provider.password);
        } catch (const std::exception& e) {
            co_return std::string(e.what());
        }
        auto sending = fastmail::send_email(std::move(provider), job.send.recipient, job.send.title, std::move(attachment),
                                            chosen.file->file_name, std::move(options));
        co_return co_await std::move(sending);
    }
    // Opened by the job that makes the connection, as it makes it.
    auto open_password = [box = job.secrets, sealed = provider.password] { return open_secret(box, sealed); };
    // The provider still carries the password in its stored form here; the clear one comes only
    // from calling open_password.
    auto sending = send_smtp(provider, job.send.recipient, job.send.title, std::move(attachment), chosen.file->file_name,
                             std::move(options), std::move(open_password));
    co_return co_await std::move(sending);
}

}  // namespace

runtime::Task<void> audit_send(const core::db::Database& db, std::int64_t user_id, std::string username,
                               std::string action, std::int64_t book_id, std::string description) {
    core::repository::AuditEntry entry{user_id, std::move(username), std::move(action), std::string("Book"), book_id,
                                       std::move(description), std::nullopt, std::nullopt};
    auto writing = core::repository::audit_log::record(db, std::move(entry), kSendLogTarget);
    co_await std::move(writing);
}

// The handles and the reason are taken by value, so the task owns them across its suspensions.
runtime::Task<void> record_send_end(core::db::Database db, stomp::events::EventPublisher events, std::int64_t send_id,
                                    bool sent, std::string reason) {
    // The record may run again on a busy file: once the end is written, a later run only reads it.
    bool wrote = false;
    std::optional<repo::EmailSendRow> ended;
    auto writing = db.record([&](core::db::Connection& c) {
        // The flag outlives a single run of the closure: if a second run finds the send already
        // ended by the first, wrote is still true and the row is still fetched.
        if (repo::email_send::end(c, send_id, sent, reason)) wrote = true;
        if (wrote) ended = repo::email_send::find(c, send_id);
    });
    if (auto failure = co_await runtime::failure_of(std::move(writing))) {
        log::error(kSendLogTarget, "Failed to record the end of an email send",
                   {{"send_id", send_id}, {"error", core::error_text(failure)}});
    }
    // Empty when another caller had ended the send first, or when the write failed with no row
    // fetched; either way nothing is announced or audited.
    if (!ended) co_return;
    const std::string what = "'" + ended->title + "' to " + ended->recipient;
    if (sent) {
        auto announcing = events.publish_log("Email sent successfully: " + what);
        // The failure is taken as a value and dropped, so that trouble in announcing cannot keep
        // the audit entry from being written.
        co_await runtime::failure_of(std::move(announcing));
        auto auditing = audit_send(db, ended->user_id, ended->username, "EMAIL_SENT", ended->book_id, "Email sent: " + what);
        co_await std::move(auditing);
        co_return;
    }
    log::error(kSendLogTarget, "Failed to send email", {{"error", reason}});
    auto announcing = events.publish_log("Email failed: " + what + " - " + reason);
    co_await runtime::failure_of(std::move(announcing));
    auto auditing =
        audit_send(db, ended->user_id, ended->username, "EMAIL_FAILED", ended->book_id, "Email failed: " + what + " - " + reason);
    co_await std::move(auditing);
}

runtime::Task<std::size_t> end_unfinished_sends(core::db::Database db, stomp::events::EventPublisher events) {
    std::vector<repo::EmailSendRow> ended;
    auto writing = db.record([&ended](core::db::Connection& c) {
        // Gives the rows that this call ended, which are the ones to announce below.
        auto now = repo::email_send::end_unfinished(c, kUnfinishedAtStart);
        // A run again after a busy file finds them ended already: it keeps what the first found.
        if (!now.empty()) ended = std::move(now);
    });
    if (auto failure = co_await runtime::failure_of(std::move(writing))) {
        log::error(kSendLogTarget, "Failed to record the sends an earlier run left unfinished",
                   {{"error", core::error_text(failure)}});
        // With the write failed, the sends are not announced as failed, as their records may not
        // say so.
        co_return 0;
    }
    const std::string reason(kUnfinishedAtStart);
    for (const auto& row : ended) {
        const std::string what = "'" + row.title + "' to " + row.recipient;
        log::error(kSendLogTarget, "Failed to send email", {{"error", reason}});
        auto announcing = events.publish_log("Email failed: " + what + " - " + reason);
        co_await runtime::failure_of(std::move(announcing));
        auto auditing =
            audit_send(db, row.user_id, row.username, "EMAIL_FAILED", row.book_id, "Email failed: " + what + " - " + reason);
        co_await std::move(auditing);
    }
    co_return ended.size();
}

runtime::Task<void> dispatch_email(EmailDispatchJob job) {
    auto entry = job.sends->enter(job.send_id);
    if (!entry) {
        auto recording = record_send_end(job.db, job.events, job.send_id, false, std::string(kStoppedBeforeStart));
        co_await std::move(recording);
        co_return;
    }
    // The wait holds a place in the queue and nothing else; the request's admission bounds it.
    std::optional<runtime::SharedPlace> place;
    // A coroutine cannot co_await inside a catch handler, so the handler only sets this flag and
    // the end is recorded after it.
    bool stopped = false;
    try {
        // The place is asked for under the sender's user key, and the entry's stop can break off
        // the wait, which arrives as Cancelled.
        auto taking = job.sends->places().take(runtime::CallerKey::user(job.send.user_id), entry->stop(),
                                               runtime::WhenFull::Wait);
        place.emplace(co_await std::move(taking));
    } catch (const runtime::Cancelled&) {
        stopped = true;
    }
    if (stopped) {
        auto recording = record_send_end(job.db, job.events, job.send_id, false, std::string(kStoppedBeforeStart));
        co_await std::move(recording);
        co_return;
    }
    std::optional<std::string> failure;
    bool begun = false;
    try {
        const auto id = job.send_id;
        // False means that the record was no longer waiting to begin. Nothing is delivered then,
        // and whoever ended it has the announcing to do.
        begun = co_await job.db.write([id](core::db::Connection& c) { return repo::email_send::begin(c, id); });
    } catch (const std::exception& e) {
        // A failed write is not a lost turn: with the reason set, the code below skips delivery
        // but still records the end.
        failure = "Could not record the send's start: " + core::error_text(e);
    }
    // No longer waiting: the stop ended it meanwhile.
    if (!begun && !failure) co_return;
    if (!failure) {
        try {
            auto delivering = deliver(job, *entry);
            failure = co_await std::move(delivering);
        } catch (const std::exception& e) {
            failure = core::error_text(e);
        }
    }
    // Given back before the end is recorded, so that the next send need not wait for this one's
    // database write and announcements.
    place.reset();
    // A stop shows up as some transport error, so its own text replaces that one. A delivery that
    // succeeded despite a late stop has no failure and stays recorded as sent.
    if (failure && entry->stopped()) failure = std::string(kStoppedDuringSend);
    auto recording = record_send_end(job.db, job.events, job.send_id, !failure, failure.value_or(std::string()));
    co_await std::move(recording);
}

}  // namespace folioark::service::mail
