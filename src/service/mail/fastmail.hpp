#pragma once
// Sending one book file through a JMAP mail service (RFC 8620, RFC 8621): fetch the session,
// upload the file as a blob, look up the sending identity and the Drafts mailbox, then create
// the draft and submit it in one request (the server destroys the draft once it is sent).

#include "core/repository/email_provider.hpp"
#include "platform/runtime/runtime.hpp"
#include "service/mail/book_attachment.hpp"
#include "service/mail/mail_options.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace folioark::http_client {
class HttpClient;
}

namespace folioark::service::mail::fastmail {

// A JSON value or the failure text.
using JsonOrError = std::variant<nlohmann::json, std::string>;

// The session resource of the provider's host: "{base}/jmap/session" for a host given with an
// http or https scheme (trailing slashes dropped), else "https://{host}/jmap/session"; a blank
// host means `default_host`.
std::string session_url(const core::repository::EmailProviderRow& provider, const std::string& default_host);

// POSTs {"using": [...], "methodCalls": calls} to the API URL, within the options' time, answer
// limit and address policy.
runtime::Task<JsonOrError> call_api(http_client::HttpClient& client, std::string api_url, std::string token,
                                    nlohmann::json method_calls, const MailOptions& options);

// The arguments of `method`'s response; an "error" response met first fails the lookup.
JsonOrError method_response(const nlohmann::json& response, const std::string& method);

// Nothing on success, else the failure text. `provider.password` is the opened API token. The
// host and every URL the session names must pass `options.address_policy`, checked on the
// addresses connected to; each answer is read up to `options.jmap_answer_limit`. The book is
// uploaded as it is read from `file`.
runtime::Task<std::optional<std::string>> send_email(core::repository::EmailProviderRow provider, std::string recipient,
                                                     std::string title, std::shared_ptr<BookAttachment> file,
                                                     std::string file_name, MailOptions options);

}  // namespace folioark::service::mail::fastmail
