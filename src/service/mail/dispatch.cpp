#include "service/mail/dispatch.hpp"

#include "core/error/error_text.hpp"
#include "core/repository/audit_log.hpp"
#include "platform/log/log.hpp"
#include "service/mail/fastmail.hpp"
#include "service/mail/smtp_delivery.hpp"

namespace folioark::service::mail {
namespace {

constexpr std::string_view kSendLogTarget = "folioark_api::email";

}  // namespace

runtime::Task<void> audit_send(const core::db::Database& db, std::int64_t user_id, std::string username,
                               std::string action, std::int64_t book_id, std::string description) {
    core::repository::AuditEntry entry{user_id, std::move(username), std::move(action), std::string("Book"), book_id,
                                       std::move(description), std::nullopt, std::nullopt};
    auto writing = core::repository::audit_log::record(db, std::move(entry), kSendLogTarget);
    co_await std::move(writing);
}

runtime::Task<void> dispatch_email(EmailDispatchJob job) {
    std::optional<std::string> failure;
    try {
        // Opened only here, in the task that uses it: the request never held it in clear.
        if (job.secrets) job.provider.password = job.secrets->open(job.provider.password);
        else if (secrets::SecretBox::is_sealed(job.provider.password)) failure = "No key to open the stored secret";
    } catch (const std::exception& e) {
        failure = e.what();
    }
    std::optional<SendQueue::Turn> turn;
    if (!failure && job.queue) {
        auto waiting = job.queue->wait_turn(job.user_id);
        auto got = co_await std::move(waiting);
        turn.emplace(std::move(got));
    }
    if (!failure) {
        if (job.provider.provider_type == core::repository::EmailProviderType::FastmailApi) {
            auto sending = fastmail::send_email(job.provider, job.recipient_address, job.title, job.local_file,
                                                job.file_name, job.options);
            failure = co_await std::move(sending);
        } else {
            auto sending =
                send_smtp(job.provider, job.recipient_address, job.title, job.local_file, job.file_name, job.options);
            failure = co_await std::move(sending);
        }
    }
    turn.reset();
    if (!failure) {
        auto announcing = job.events.publish_log("Email sent successfully: '" + job.title + "' to " + job.recipient_address);
        co_await std::move(announcing);
        auto auditing = audit_send(job.db, job.user_id, job.username, "EMAIL_SENT", job.book_id,
                                   "Email sent: '" + job.title + "' to " + job.recipient_address);
        co_await std::move(auditing);
        co_return;
    }
    log::error(kSendLogTarget, "Failed to send email", {{"error", *failure}});
    auto announcing =
        job.events.publish_log("Email failed: '" + job.title + "' to " + job.recipient_address + " - " + *failure);
    co_await std::move(announcing);
    auto auditing = audit_send(job.db, job.user_id, job.username, "EMAIL_FAILED", job.book_id,
                               "Email failed: '" + job.title + "' to " + job.recipient_address + " - " + *failure);
    co_await std::move(auditing);
}

}  // namespace folioark::service::mail
