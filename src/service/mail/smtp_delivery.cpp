/*
 * Sends one book over SMTP and turns each expected failure into a text for the caller. The
 * addresses are parsed first, then the message frame is built and joined with the book's file,
 * then the settings are filled from the provider and the options. The blocking session runs as a
 * job on another pool while the coroutine waits, and it pulls the message through a reader piece
 * by piece. An empty result means the message was sent.
 */
#include "service/mail/smtp_delivery.hpp"

#include "platform/log/log.hpp"
#include "platform/smtp/mime_message.hpp"
#include "platform/smtp/smtp_client.hpp"
#include "service/content/streaming.hpp"
#include "service/secrets/secret_box.hpp"
#include "service/mail/message_texts.hpp"

#include <mutex>
#include <set>

namespace folioark::service::mail {
namespace {

constexpr std::string_view kSmtpLogTarget = "folioark_api::email";

// A login over a connection without TLS hands the password to anyone on the path; the
// operator is told once per provider rather than on every send.
void warn_clear_login_once(const core::repository::EmailProviderRow& provider) {
    // The set lives as long as the process, so a restart warns again. It is shared by sends on
    // different threads, hence the mutex, which is released before the log is written.
    static std::mutex mutex;
    static std::set<std::int64_t> warned;
    {
        std::lock_guard lock(mutex);
        if (!warned.insert(provider.id).second) return;
    }
    log::warn(kSmtpLogTarget, "SMTP login without TLS: the password crosses the network in clear",
              {{"provider_id", provider.id}, {"host", provider.host}, {"port", provider.port}});
}

}  // namespace

// Port 465 means TLS from the first byte, whatever `start_tls` says; on another port, such as 587,
// the flag decides between STARTTLS and no TLS.
smtp::Security connection_security(int port, bool start_tls) {
    if (port == 465) return smtp::Security::Implicit;
    return start_tls ? smtp::Security::StartTls : smtp::Security::None;
}

runtime::Task<std::optional<std::string>> send_smtp(core::repository::EmailProviderRow provider, std::string recipient,
                                                    std::string title, std::shared_ptr<BookAttachment> file,
                                                    std::string file_name, MailOptions options,
                                                    std::function<std::string()> open_password) {
    smtp::MailWithAttachment mail;
    mail.attachment_type = content::content_type_for_file(file_name);
    // Only an absent `from_address` falls back to the user name; one that is present but does not
    // parse fails the send.
    const std::string sender = provider.from_address ? *provider.from_address : provider.username;
    auto from = smtp::parse_mailbox(sender);
    if (!from.mailbox) co_return "Invalid from address: " + from.error;
    auto to = smtp::parse_mailbox(recipient);
    if (!to.mailbox) co_return "Invalid recipient address: " + to.error;

    std::shared_ptr<AttachmentMessage> message;
    try {
        mail.from = *from.mailbox;
        mail.to = *to.mailbox;
        mail.subject = book_subject(title);
        mail.body_text = book_body(title);
        mail.attachment_name = file_name;
        message = std::make_shared<AttachmentMessage>(smtp::build_frame(mail), std::move(file));
    } catch (const std::exception& e) {
        co_return "Failed to build email: " + std::string(e.what());
    }

    smtp::SmtpSettings settings;
    settings.host = provider.host;
    settings.port = provider.port;
    settings.security = connection_security(provider.port, provider.start_tls);
    settings.login = provider.auth;
    settings.username = provider.username;
    // With a callback the password is not copied into the settings here; what opening it throws is
    // caught in the job below.
    if (open_password) settings.open_password = std::move(open_password);
    else settings.password = provider.password;
    settings.timeout = options.smtp_timeout;
    // The limit covers the whole message, not the book alone. With the default options, 10 MiB
    // gives 300 s plus 10485760 * 1000 / 32768 + 1 ms, about 620 s.
    settings.whole_limit = upload_time_limit(options, message->size());
    settings.cancel = options.cancel;
    settings.ca_file = options.smtp_ca_file;
    settings.envelope_from = mail.from.address;
    settings.envelope_to = {mail.to.address};
    if (!options.smtp_any_address) settings.allow_connect = remote_fetch::connect_guard(options.address_policy);
    if (settings.login && settings.security == smtp::Security::None) warn_clear_login_once(provider);

    // The captures are references into this coroutine's frame, which stays in place while it
    // awaits the job.
    auto job = [&settings, &message]() -> std::optional<std::string> {
        try {
            const smtp::MessageReader read = [&message](char* buffer, std::size_t size) { return message->read(buffer, size); };
            smtp::send_message(settings, read, message->size());
            return std::nullopt;
        } catch (const smtp::SmtpError& e) {
            // An address failure is worded by the connection's security; without TLS it falls
            // through to the general text below.
            if (e.stage() == smtp::SmtpError::Stage::Address) {
                if (settings.security == smtp::Security::Implicit) return "SMTP relay error: " + std::string(e.what());
                if (settings.security == smtp::Security::StartTls) {
                    return "SMTP STARTTLS relay error: " + std::string(e.what());
                }
            }
            return "Failed to send email: " + std::string(e.what());
        } catch (const secrets::SecretError& e) {
            // Handled apart from the general case, which would report a password that cannot be
            // opened as a book that cannot be read.
            return std::string(e.what());
        } catch (const std::exception& e) {
            // What the book's read threw: the message's end was never sent.
            return "Failed to read book file: " + std::string(e.what());
        }
    };
    // The session waits on the server: the outward pool, never a thread the database needs.
    auto failure = co_await runtime::outward(std::move(job));
    if (failure) co_return failure;
    log::info(kSmtpLogTarget, "Email sent successfully", {{"recipient", recipient}, {"book", title}});
    co_return std::nullopt;
}

}  // namespace folioark::service::mail
