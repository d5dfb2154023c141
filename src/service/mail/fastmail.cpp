/*
 * Sends a book through a JMAP service in four steps over one HTTP client: session, upload,
 * lookups, then draft and submission. Each step feeds the next: the session gives the account id
 * and the two URLs, the upload gives the blob id, and the lookups give the identity and the Drafts
 * mailbox that the last request names. The HTTP requests all go through exchange, which applies
 * the address policy, cancellation and answer limits; call_api adds the JMAP envelope and
 * method_response picks one method's result out of an answer. Failures come back as texts that
 * name the step.
 */
#include "service/mail/fastmail.hpp"

#include "platform/curl_url/curl_url.hpp"
#include "platform/http_client/http_client.hpp"
#include "platform/json/bounded_parse.hpp"
#include "platform/log/log.hpp"
#include "platform/smtp/mail_address.hpp"
#include "platform/smtp/mime_message.hpp"
#include "service/content/streaming.hpp"
#include "service/mail/message_texts.hpp"
#include "service/remote_fetch/remote_fetch.hpp"

#include <fmt/format.h>

#include <atomic>
#include <memory>

namespace folioark::service::mail::fastmail {
namespace {

using nlohmann::json;

constexpr std::string_view kTarget = "folioark_api::fastmail";
// Used twice: as a capability each API request declares, and as the key of the mail account in the
// session's primaryAccounts.
constexpr std::string_view kMailCapability = "urn:ietf:params:jmap:mail";

// Tests a fixed set of characters, so the result does not depend on the locale. A text of blanks
// alone becomes empty, which callers treat as not configured.
std::string trimmed(std::string_view s) {
    const auto white = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && white(s.front())) s.remove_prefix(1);
    while (!s.empty() && white(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// Folds only A to Z; bytes outside ASCII have to match exactly. \"Ann\" equals \"aNN\", while two
// UTF-8 letters differing in case do not match.
bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// replaced again: \"a\" to \"aa\" in \"ba\" gives \"baa\" and stops. The pattern must not be
// empty, since an empty one matches at every position.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

std::string status_text(long status) { return "HTTP status " + std::to_string(status); }

// One JMAP exchange: every address connected to, redirect hops included, passes the address
// policy, no more than the answer limit is read, and the answer's body must have come within
// the exchange time of its head, however long the request took to send. The reply, or the
// failure text.
using ReplyOrError = std::variant<http_client::Response, std::string>;

// An HTTP error status is not a failure here: the reply comes back as it is and the caller judges
// it. The client and options are held by reference, so they must outlive the task; the callers
// here await it at once.
runtime::Task<ReplyOrError> exchange(http_client::HttpClient& client, http_client::Request request,
                                     const MailOptions& options) {
    const auto answer_time = options.jmap_timeout;
    // Shared with the callback, which moves away inside the request. It remembers that the policy
    // refused an address, since the client's error alone may read as a plain connection failure.
    auto refused = std::make_shared<std::atomic<bool>>(false);
    request.allow_connect = [guard = remote_fetch::connect_guard(options.address_policy), refused](const ::sockaddr& address) {
        if (guard(address)) return true;
        refused->store(true);
        return false;
    };
    // A redirect target meets the same guard and sets the same flag.
    request.allow_redirect = request.allow_connect;
    request.cancel = options.cancel;
    http_client::Response reply;
    std::string failure;
    try {
        auto opening = client.open(std::move(request));
        auto stream = co_await std::move(opening);
        reply.status = stream.status();
        reply.headers = stream.headers();
        // A body that trickles in is cut at the first piece past its time; one that stops
        // altogether is cut by the client's low-speed limit.
        const auto answer_deadline = std::chrono::steady_clock::now() + answer_time;
        for (;;) {
            auto reading = stream.next();
            auto chunk = co_await std::move(reading);
            if (!chunk) break;
            // Tested before the piece is added, so the body never grows past the limit: at a limit
            // of 1000, with 900 held, a piece of 200 is refused and one of 100 still fits.
            if (reply.body.size() + chunk->size() > options.jmap_answer_limit) {
                co_return fmt::format("the answer is larger than {} bytes", options.jmap_answer_limit);
            }
            // Looked at only when a piece has come, so the end of the stream is accepted even
            // after the deadline if no piece was late.
            if (std::chrono::steady_clock::now() > answer_deadline) {
                co_return fmt::format("the answer took longer than {} s", answer_time.count());
            }
            reply.body += *chunk;
        }
    } catch (const http_client::HttpError& e) {
        // Cancellation is asked first, because a stopped transfer ends in an HttpError like any
        // other and would otherwise be reported as a network fault.
        if (options.cancel && options.cancel->load()) failure = "the send was stopped";
        else if (refused->load() || e.redirect_refused()) failure = "URL resolves to a private/internal address";
        else failure = e.what();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) co_return failure;
    co_return reply;
}

// The timeout bounds the whole request. It suits the small JSON calls; the upload overwrites it
// with a limit of its own.
http_client::Request bearer_request(std::string method, std::string url, const std::string& token,
                                    std::chrono::seconds timeout) {
    http_client::Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers.emplace_back("Authorization", "Bearer " + token);
    request.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    return request;
}

// Only http and https URLs are fetched, also when the service itself names them.
std::optional<std::string> web_url(std::string_view text, std::string& error) {
    try {
        // checked_url reports a bad URL by throwing; here that becomes an empty result, with the
        // text left in error for the caller to prefix.
        return curl_url::checked_url(text, {"http", "https"});
    } catch (const curl_url::UrlError& e) {
        error = e.what();
        return std::nullopt;
    }
}

}  // namespace

// A host given with its scheme keeps it, plain http included, and loses its trailing slashes so
// that the path is not joined with a double one. A bare name gets https.
std::string session_url(const core::repository::EmailProviderRow& provider, const std::string& default_host) {
    std::string host = trimmed(provider.host);
    // A provider with no host, or only blanks, uses the default from the options.
    if (host.empty()) host = default_host;
    if (host.starts_with("http://") || host.starts_with("https://")) {
        while (!host.empty() && host.back() == '/') host.pop_back();
        return host + "/jmap/session";
    }
    return "https://" + host + "/jmap/session";
}

// Runs a batch of method calls in one POST. The result holds the parsed answer at index 0 or a
// failure text at index 1; errors of single methods are still inside the answer, for
// method_response to find.
runtime::Task<JsonOrError> call_api(http_client::HttpClient& client, std::string api_url, std::string token,
                                    json method_calls, const MailOptions& options) {
    json payload = {{"using", {"urn:ietf:params:jmap:core", kMailCapability, "urn:ietf:params:jmap:submission"}},
                    {"methodCalls", std::move(method_calls)}};
    auto request = bearer_request("POST", std::move(api_url), token, options.jmap_timeout);
    request.headers.emplace_back("Content-Type", "application/json");
    // dump throws on a string that is not valid UTF-8. Nothing here catches that, so it leaves
    // send_email and becomes the failure text in dispatch_email.
    request.body = payload.dump();
    auto sending = exchange(client, std::move(request), options);
    auto sent = co_await std::move(sending);
    if (const auto* failure = std::get_if<std::string>(&sent)) co_return "Fastmail API request failed: " + *failure;
    const auto& response = std::get<http_client::Response>(sent);
    // Statuses outside 400 to 599 go on to the parser, which rejects a body that is not JSON.
    if (response.status >= 400 && response.status <= 599) {
        co_return "Fastmail API request rejected: " + status_text(response.status);
    }
    std::string parse_error;
    // The parser reports bad input as a discarded value, with the text in parse_error, rather than
    // by throwing.
    auto parsing = folioark::json::parse_outside_blocking(response.body, &parse_error);
    json answer = co_await std::move(parsing);
    if (answer.is_discarded()) co_return "Fastmail API response invalid: " + parse_error;
    co_return answer;
}

// Each entry is an array of method name, arguments and call id; the match is by name, and the id
// is not looked at. The first entry that is either the method or an \"error\" decides, so callers
// must ask in the order of their calls: after a good Identity/get and a failed Mailbox/query,
// asking for the first finds its result and asking for the second finds the error.
JsonOrError method_response(const json& response, const std::string& method) {
    if (!response.is_object() || !response.contains("methodResponses") || !response["methodResponses"].is_array()) {
        return std::string("Fastmail response has no methodResponses");
    }
    for (const auto& entry : response["methodResponses"]) {
        if (!entry.is_array() || entry.empty() || !entry[0].is_string()) continue;
        const auto& name = entry[0].get_ref<const std::string&>();
        // An entry with no arguments gives null, which the callers' is_object tests then turn
        // away.
        const json arguments = entry.size() > 1 ? entry[1] : json(nullptr);
        if (name == method) return arguments;
        if (name == "error") return "Fastmail returned error for " + method + ": " + arguments.dump();
    }
    return "Fastmail response missing " + method;
}

// Gives nothing once the service has accepted the submission, else the failure text. Everything is
// taken by value, because the task suspends many times and must own what it uses.
runtime::Task<std::optional<std::string>> send_email(core::repository::EmailProviderRow provider, std::string recipient,
                                                     std::string title, std::shared_ptr<BookAttachment> file,
                                                     std::string file_name, MailOptions options) {
    // Blanks are cut before the test, so a token of spaces counts as missing and a pasted line
    // break does not end up in the header.
    const std::string token = trimmed(provider.password);
    if (token.empty()) co_return "Fastmail provider has no API token configured";
    // A from address that is absent or blank falls back to the username. The result is both the
    // draft's sender and the key for choosing the identity.
    std::string sender = provider.from_address ? trimmed(*provider.from_address) : std::string();
    if (sender.empty()) sender = trimmed(provider.username);
    if (sender.empty()) co_return "Fastmail provider has no from/username address configured";
    // The service writes the headers from these values: an address is checked as strictly as for
    // SMTP, and control characters never reach a subject or a file name.
    auto to = smtp::parse_mailbox(recipient);
    if (!to.mailbox) co_return "Invalid recipient address: " + to.error;
    // Only the bare address is kept; the JMAP recipient is built from it as an email field.
    recipient = to.mailbox->address;
    title = smtp::strip_controls(title);
    file_name = smtp::strip_controls(file_name);

    http_client::ClientOptions client_options;
    client_options.cookies = false;
    // A transfer that stalls for the exchange time is cut. A slow upload that keeps moving is
    // held only to its own limit, scaled by the book's size.
    client_options.low_speed_bytes = 1;
    client_options.low_speed_time = options.jmap_timeout;
    http_client::HttpClient client(client_options);
    const auto timeout = options.jmap_timeout;

    // Session.
    std::string url_error;
    // The host comes from the provider's row, so the finished URL is checked before the token is
    // sent to it.
    const auto session_address = web_url(session_url(provider, options.jmap_default_host), url_error);
    if (!session_address) co_return "Fastmail session request failed: " + url_error;
    auto fetching = exchange(client, bearer_request("GET", *session_address, token, timeout), options);
    auto fetched = co_await std::move(fetching);
    if (const auto* failure = std::get_if<std::string>(&fetched)) co_return "Fastmail session request failed: " + *failure;
    const auto& session_reply = std::get<http_client::Response>(fetched);
    if (session_reply.status >= 400 && session_reply.status <= 599) {
        co_return "Fastmail session request rejected (check API token): " + status_text(session_reply.status);
    }
    std::string session_error;
    auto parsing_session = folioark::json::parse_outside_blocking(session_reply.body, &session_error);
    json session = co_await std::move(parsing_session);
    if (session.is_discarded()) co_return "Fastmail session response invalid: " + session_error;
    // Stays null unless each level of the session has the expected type, so one test below covers
    // a missing key, a wrong type and a session that is not an object.
    const json* account = nullptr;
    if (session.is_object() && session.contains("primaryAccounts") && session["primaryAccounts"].is_object()) {
        const auto& primary = session["primaryAccounts"];
        if (primary.contains(kMailCapability) && primary[std::string(kMailCapability)].is_string()) {
            account = &primary[std::string(kMailCapability)];
        }
    }
    if (!account) co_return "Fastmail session has no mail account";
    // Copied out as a string, since account points into the session's JSON.
    const std::string account_id = account->get<std::string>();
    if (!session.contains("apiUrl") || !session["apiUrl"].is_string()) co_return "Fastmail session has no apiUrl";
    if (!session.contains("uploadUrl") || !session["uploadUrl"].is_string()) co_return "Fastmail session has no uploadUrl";
    std::string upload_template = session["uploadUrl"].get<std::string>();
    // The session gives a template, not a URL. The account id is filled in first, so that web_url
    // checks the address actually used.
    replace_all(upload_template, "{accountId}", account_id);
    // Both URLs are checked before the upload starts, so a bad API URL is found before the whole
    // book has been sent.
    const auto api_url = web_url(session["apiUrl"].get<std::string>(), url_error);
    if (!api_url) co_return "Fastmail API request failed: " + url_error;
    const auto upload_url = web_url(upload_template, url_error);
    if (!upload_url) co_return "Fastmail blob upload failed: " + url_error;

    // Upload: the book as it is read from its copy, on the client's transfer thread (a local
    // disk's reads), never held whole. A read that fails, the copy's check at its end among
    // them, aborts the upload before its last byte.
    const std::string mime_type = content::content_type_for_file(file_name);
    auto upload = bearer_request("POST", *upload_url, token, timeout);
    // The recorded size, which serves as both the announced body length and the base of the time
    // limit. BookAttachment gives exactly this many bytes or throws.
    const auto upload_bytes = file->size();
    // Replaces the limit set by bearer_request: the time allowed for the book's size, plus one
    // exchange time on top.
    upload.total_timeout = upload_time_limit(options, upload_bytes) + std::chrono::milliseconds(timeout);
    upload.headers.emplace_back("Content-Type", mime_type);
    // Keeps the reader's own text, because after the rethrow exchange reports only how the
    // transfer failed. It is shared because the closure moves into the client.
    auto read_failure = std::make_shared<std::string>();
    // Holds its own reference to the file, so the descriptor stays open as long as the client
    // keeps the reader.
    upload.body_reader = [file, read_failure](char* buffer, std::size_t size) -> std::size_t {
        try {
            return file->read(buffer, size);
        } catch (const std::exception& e) {
            *read_failure = e.what();
            throw;
        }
    };
    upload.body_size = upload_bytes;
    auto uploading = exchange(client, std::move(upload), options);
    auto uploaded_reply = co_await std::move(uploading);
    // Has to come before the transport's failure: a failed read also breaks the upload, and the
    // user should see the cause rather than the aborted transfer.
    if (!read_failure->empty()) co_return "Failed to read book file: " + *read_failure;
    if (const auto* failure = std::get_if<std::string>(&uploaded_reply)) co_return "Fastmail blob upload failed: " + *failure;
    const auto& upload_reply = std::get<http_client::Response>(uploaded_reply);
    if (upload_reply.status >= 400 && upload_reply.status <= 599) {
        co_return "Fastmail blob upload rejected: " + status_text(upload_reply.status);
    }
    std::string upload_error;
    auto parsing_upload = folioark::json::parse_outside_blocking(upload_reply.body, &upload_error);
    json uploaded = co_await std::move(parsing_upload);
    if (uploaded.is_discarded()) co_return "Fastmail blob upload response invalid: " + upload_error;
    // A success status is not enough; without a blobId the draft would have nothing to attach.
    if (!uploaded.is_object() || !uploaded.contains("blobId") || !uploaded["blobId"].is_string()) {
        co_return "Fastmail blob upload returned no blobId";
    }
    const std::string blob_id = uploaded["blobId"].get<std::string>();

    // Identity and Drafts mailbox.
    json lookups = json::array({
        json::array({"Identity/get", {{"accountId", account_id}}, "identities"}),
        json::array({"Mailbox/query", {{"accountId", account_id}, {"filter", {{"role", "drafts"}}}}, "drafts"}),
    });
    // Both lookups go in one request, as neither needs the other's result.
    auto asking = call_api(client, *api_url, token, std::move(lookups), options);
    auto answer = co_await std::move(asking);
    if (answer.index() == 1) co_return std::get<1>(answer);
    const json& first = std::get<0>(answer);

    // Asked before Mailbox/query, in the order of the calls, so that an error entry is charged to
    // the method it answers.
    auto identities = method_response(first, "Identity/get");
    if (identities.index() == 1) co_return std::get<1>(identities);
    const json& identity_args = std::get<0>(identities);
    if (!identity_args.is_object() || !identity_args.contains("list") || !identity_args["list"].is_array()) {
        co_return "Fastmail Identity/get returned no identities";
    }
    const json& list = identity_args["list"];
    const json* chosen = nullptr;
    // The first identity whose address equals the sender, ignoring ASCII case, is taken.
    for (const auto& identity : list) {
        if (identity.is_object() && identity.contains("email") && identity["email"].is_string() &&
            iequals_ascii(identity["email"].get_ref<const std::string&>(), sender)) {
            chosen = &identity;
            break;
        }
    }
    // With no match, the first identity listed is used; the draft's from address stays the sender.
    // An empty list leaves chosen null, and the next test ends the send.
    if (!chosen && !list.empty()) chosen = &list[0];
    if (!chosen || !chosen->is_object() || !chosen->contains("id") || !(*chosen)["id"].is_string()) {
        co_return "No Fastmail sending identity available";
    }
    const std::string identity_id = (*chosen)["id"].get<std::string>();

    auto drafts = method_response(first, "Mailbox/query");
    if (drafts.index() == 1) co_return std::get<1>(drafts);
    const json& drafts_args = std::get<0>(drafts);
    // The list is tested for being empty before its first element is read, since indexing past the
    // end of a const JSON array is undefined.
    if (!drafts_args.is_object() || !drafts_args.contains("ids") || !drafts_args["ids"].is_array() ||
        drafts_args["ids"].empty() || !drafts_args["ids"][0].is_string()) {
        co_return "Fastmail account has no Drafts mailbox";
    }
    const std::string drafts_id = drafts_args["ids"][0].get<std::string>();

    // Draft and submission in one request: "#draft" names the email this request creates.
    json draft = {
        {"mailboxIds", {{drafts_id, true}}},
        {"keywords", {{"$draft", true}}},
        {"from", json::array({{{"email", sender}}})},
        {"to", json::array({{{"email", recipient}}})},
        {"subject", book_subject(title)},
        {"bodyValues", {{"body", {{"value", book_body(title)}, {"charset", "utf-8"}}}}},
        {"textBody", json::array({{{"partId", "body"}, {"type", "text/plain"}}})},
        {"attachments",
         json::array({{{"blobId", blob_id}, {"type", mime_type}, {"name", file_name}, {"disposition", "attachment"}}})},
    };
    // The outer lists are spelled json::array because bare braces holding pairs that start with a
    // string would become an object. The submission names the draft by \"#draft\", so it has to
    // come after the call that creates it. onSuccessDestroyEmail names the submission, and has the
    // service delete the draft's email once it is submitted, so that none stays in Drafts.
    json sending_calls = json::array({
        json::array({"Email/set", {{"accountId", account_id}, {"create", {{"draft", std::move(draft)}}}}, "createEmail"}),
        json::array({"EmailSubmission/set",
                     {{"accountId", account_id},
                      {"onSuccessDestroyEmail", json::array({"#submit"})},
                      {"create", {{"submit", {{"emailId", "#draft"}, {"identityId", identity_id}}}}}},
                     "submitEmail"}),
    });
    auto submitting = call_api(client, *api_url, token, std::move(sending_calls), options);
    auto second_answer = co_await std::move(submitting);
    if (second_answer.index() == 1) co_return std::get<1>(second_answer);
    const json& second = std::get<0>(second_answer);

    // Gives the service's own error object as JSON text, or \"null\" when it named none. Each key
    // is tested first, because reading a missing key from a const object is undefined.
    const auto not_created = [](const json& args, const char* key) {
        if (args.is_object() && args.contains("notCreated") && args["notCreated"].is_object() &&
            args["notCreated"].contains(key)) {
            return args["notCreated"][key].dump();
        }
        return std::string("null");
    };
    // A key present with a null value counts as not created.
    const auto created = [](const json& args, const char* key) {
        return args.is_object() && args.contains("created") && args["created"].is_object() &&
               args["created"].contains(key) && !args["created"][key].is_null();
    };
    // Looked at before the submission, since a draft that was not created makes the submission
    // fail too, and the draft's error is the cause. Deleting the draft can add a second Email/set
    // entry, but it follows the submission's, and method_response takes the first.
    auto email_set = method_response(second, "Email/set");
    if (email_set.index() == 1) co_return std::get<1>(email_set);
    if (!created(std::get<0>(email_set), "draft")) {
        co_return "Fastmail draft creation failed: " + not_created(std::get<0>(email_set), "draft");
    }
    auto submission = method_response(second, "EmailSubmission/set");
    if (submission.index() == 1) co_return std::get<1>(submission);
    // The request can succeed as a whole while this one submission is turned down, so its own
    // entry decides.
    if (!created(std::get<0>(submission), "submit")) {
        co_return "Fastmail submission failed: " + not_created(std::get<0>(submission), "submit");
    }
    // Reached only when both objects were created. It means that the service took the message, not
    // that it has been delivered.
    log::info(kTarget, "Email sent successfully via Fastmail API", {{"recipient", recipient}, {"book", title}});
    co_return std::nullopt;
}

}  // namespace folioark::service::mail::fastmail
