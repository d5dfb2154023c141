#pragma once
// The background half of sending a book by mail: one task per send, which waits for its turn
// among the sends (mail_sends.hpp), reads again what the request chose, makes sure of the book's
// local copy, picks the transport by the provider's type, then records how the send ended (the
// send's record, the administrators' log notification, the audit entry, the error log). Nothing
// waits for it and nothing is retried.

#include "core/blob/blob_store.hpp"
#include "core/db/database.hpp"
#include "core/repository/email_send.hpp"
#include "platform/runtime/runtime.hpp"
#include "service/mail/mail_options.hpp"
#include "service/mail/mail_sends.hpp"
#include "service/secrets/secret_box.hpp"
#include "stomp/events.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace folioark::service::mail {

// What one send's task holds while it waits: the send's record and the ids it names, the texts
// its log lines, events and audit entries say, and the server's handles. Never the book's bytes,
// nor the provider's password.
struct EmailDispatchJob {
    std::int64_t send_id = 0;
    // What the send's record was admitted with.
    core::repository::EmailSendValues send;
    core::db::Database db;
    core::blob::BlobStoreHandle store;
    // Inactive when no broker runs: then nothing is announced.
    stomp::events::EventPublisher events;
    secrets::SecretBoxHandle secrets;
    MailOptions options;
    std::shared_ptr<MailSends> sends;
};

// Writes an audit entry of a send ("Book", the book id), waiting for the writer however busy it
// is; a failure is logged at WARN as "Audit log write failed" and goes no further.
runtime::Task<void> audit_send(const core::db::Database& db, std::int64_t user_id, std::string username,
                               std::string action, std::int64_t book_id, std::string description);

// Ends send `send_id` as sent, or failed with `reason`, unless it has ended already; only the
// end that wrote it then logs a failure ("Failed to send email"), tells the administrators and
// audits EMAIL_SENT or EMAIL_FAILED. Never throws.
runtime::Task<void> record_send_end(core::db::Database db, stomp::events::EventPublisher events, std::int64_t send_id,
                                    bool sent, std::string reason);

// At the start: every send an earlier run left unfinished (a crash, a kill) is ended as FAILED
// with kUnfinishedAtStart, and each is told and audited as a failure. Returns their count;
// never throws.
runtime::Task<std::size_t> end_unfinished_sends(core::db::Database db, stomp::events::EventPublisher events);

// Sends, then records the outcome. Never throws.
runtime::Task<void> dispatch_email(EmailDispatchJob job);

}  // namespace folioark::service::mail
