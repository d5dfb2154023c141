#pragma once
// Sending one book file as a mail attachment through the provider's SMTP server.

#include "core/repository/email_provider.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/smtp/smtp_client.hpp"
#include "service/mail/book_attachment.hpp"
#include "service/mail/mail_options.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace folioark::service::mail {

// Port 465 is implicit TLS whatever start_tls says; otherwise start_tls asks for STARTTLS.
smtp::Security connection_security(int port, bool start_tls);

// Nothing on success, else the failure text. Port 465 is implicit TLS whatever start_tls says;
// start_tls requires STARTTLS; otherwise no TLS. The book goes out as it is read from `file`,
// base64 line by line, and the whole session is held to upload_time_limit for the message's
// size. `open_password` gives the provider's password in clear: it is called by the job that
// makes the connection, just before it does, and its text wiped once the session holds it;
// none: `provider.password` is the password.
runtime::Task<std::optional<std::string>> send_smtp(core::repository::EmailProviderRow provider, std::string recipient,
                                                    std::string title, std::shared_ptr<BookAttachment> file,
                                                    std::string file_name, MailOptions options,
                                                    std::function<std::string()> open_password = {});

}  // namespace folioark::service::mail
