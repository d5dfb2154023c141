#pragma once
// The background half of sending a book by mail: one detached task per send, which waits for
// its turn in the send queue, picks the transport by the provider's type, then reports the
// outcome (administrators' log notification, audit entry, error log). Nothing waits for it and
// nothing is retried.

#include "core/db/database.hpp"
#include "core/repository/email_provider.hpp"
#include "platform/runtime/runtime.hpp"
#include "service/mail/mail_options.hpp"
#include "service/mail/send_queue.hpp"
#include "service/secrets/secret_box.hpp"
#include "stomp/events.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace folioark::service::mail {

// Everything one send needs, copied out of the request that started it.
struct EmailDispatchJob {
    // As stored: the password or token is still sealed.
    core::repository::EmailProviderRow provider;
    std::string recipient_address;
    std::string title;
    std::filesystem::path local_file;
    std::string file_name;
    std::string username;
    core::db::Database db;
    // Inactive when no broker runs: then nothing is announced.
    stomp::events::EventPublisher events;
    secrets::SecretBoxHandle secrets;
    MailOptions options;
    // Where the send waits for its turn; none: it starts at once.
    std::shared_ptr<SendQueue> queue;
    std::int64_t user_id = 0;
    std::int64_t book_id = 0;
};

// Writes an audit entry of a send ("Book", the book id), waiting for the writer however busy it
// is; a failure is logged at WARN as "Audit log write failed" and goes no further.
runtime::Task<void> audit_send(const core::db::Database& db, std::int64_t user_id, std::string username,
                               std::string action, std::int64_t book_id, std::string description);

// Sends, then records the outcome. Never throws.
runtime::Task<void> dispatch_email(EmailDispatchJob job);

}  // namespace folioark::service::mail
