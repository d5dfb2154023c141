#pragma once
// Sending one book file as a mail attachment through the provider's SMTP server.

#include "core/repository/email_provider.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/smtp/smtp_client.hpp"
#include "service/mail/mail_options.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace folioark::service::mail {

// Port 465 is implicit TLS whatever start_tls says; otherwise start_tls asks for STARTTLS.
smtp::Security connection_security(int port, bool start_tls);

// Nothing on success, else the failure text. `provider.password` is the opened secret. Port 465
// is implicit TLS whatever start_tls says; start_tls requires STARTTLS; otherwise no TLS.
runtime::Task<std::optional<std::string>> send_smtp(core::repository::EmailProviderRow provider, std::string recipient,
                                                    std::string title, std::filesystem::path file,
                                                    std::string file_name, MailOptions options);

}  // namespace folioark::service::mail
