#include "api/email/email.hpp"

#include "api/auth/access.hpp"
#include "api/email/records.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/book.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/book_metadata.hpp"
#include "core/repository/email_provider.hpp"
#include "core/repository/email_recipient.hpp"
#include "core/repository/email_send.hpp"
#include "core/users/user_bounds.hpp"
#include "platform/http/extract.hpp"
#include "service/content/content_resolver.hpp"
#include "service/mail/dispatch.hpp"

namespace folioark::api::email {

namespace {

namespace repo = core::repository;
using core::ApiError;

constexpr std::string_view kServerStopping = "The server is stopping";

// What the request settles before the send starts.
struct SendPlan {
    repo::EmailProviderRow provider;
    std::string recipient_address;
    std::string title;
    repo::book_file::BookFileRow file;
};

runtime::Task<repo::EmailProviderRow> resolve_provider(const AppState& state, std::int64_t user_id,
                                                       std::optional<std::int64_t> provider_id) {
    std::optional<repo::EmailProviderRow> provider;
    if (provider_id) {
        const auto id = *provider_id;
        provider = co_await state.db.read([id](core::db::Connection& c) { return repo::email_provider::find_by_id(c, id); });
        if (!provider) throw ApiError::not_found("Email provider not found");
    } else {
        auto preference = co_await state.db.read(
            [user_id](core::db::Connection& c) { return repo::email_provider::find_preference_by_user(c, user_id); });
        if (!preference) throw ApiError::bad_request("No default email provider configured");
        const auto id = preference->email_provider_id;
        provider = co_await state.db.read([id](core::db::Connection& c) { return repo::email_provider::find_by_id(c, id); });
        if (!provider) throw ApiError::not_found("Default email provider not found");
    }
    if (provider->user_id != user_id && !provider->shared) throw ApiError::forbidden("Access denied");
    co_return std::move(*provider);
}

runtime::Task<std::string> resolve_recipient(const AppState& state, std::int64_t user_id,
                                             std::optional<std::int64_t> recipient_id) {
    std::optional<repo::EmailRecipientRow> recipient;
    if (recipient_id) {
        const auto id = *recipient_id;
        recipient =
            co_await state.db.read([id](core::db::Connection& c) { return repo::email_recipient::find_by_id(c, id); });
        if (!recipient) throw ApiError::not_found("Email recipient not found");
    } else {
        recipient = co_await state.db.read(
            [user_id](core::db::Connection& c) { return repo::email_recipient::find_default_by_user(c, user_id); });
        if (!recipient) throw ApiError::bad_request("No default email recipient configured");
    }
    if (recipient->user_id != user_id) throw ApiError::forbidden("Access denied");
    co_return std::move(recipient->email);
}

// The send's place among the waiting ones, looked at before the request's costly steps and
// taken with its record: past the user's waiting sends 429, past all users' 503, both with the
// "mail-sends" row's texts.
void refuse_past_the_bounds(repo::email_send::Admission outcome) {
    const auto& row = service::mail::MailSends::row();
    if (outcome == repo::email_send::Admission::UserFull) throw ApiError::too_many_requests(std::string(row.caller_text));
    if (outcome == repo::email_send::Admission::AllFull) throw ApiError::busy(std::string(row.busy_text));
}

runtime::Task<void> start_send(http::Request& req, const Caller& caller, std::int64_t book_id,
                               std::optional<std::int64_t> provider_id, std::optional<std::int64_t> recipient_id,
                               std::optional<std::int64_t> book_file_id) {
    const AppState& state = app_state(req);
    if (!caller.has(auth::Permission::EmailBook)) throw ApiError::forbidden("No permission to send books by email");
    const auto user_id = caller.user_id;

    SendPlan plan;
    auto providing = resolve_provider(state, user_id, provider_id);
    plan.provider = co_await std::move(providing);
    auto addressing = resolve_recipient(state, user_id, recipient_id);
    plan.recipient_address = co_await std::move(addressing);
    // The send keeps the address as it is; one saved before addresses were bounded is not cut.
    core::users::check_size(core::users::size::email_recipient_email, plan.recipient_address);

    auto checking = auth::check_book_access(state, user_id, book_id);
    co_await std::move(checking);
    auto found = co_await state.db.read([&](core::db::Connection& c) -> std::optional<std::pair<std::string, bool>> {
        if (!repo::book::find_by_id(c, book_id)) return std::nullopt;
        auto metadata = repo::book_metadata::find_by_book_id(c, book_id);
        return std::make_pair(metadata ? metadata->title : std::string("Unknown Book"), true);
    });
    if (!found) throw ApiError::not_found("Book not found");
    plan.title = std::move(found->first);

    auto file = co_await state.db.read([&](core::db::Connection& c) -> std::optional<repo::book_file::BookFileRow> {
        if (book_file_id) {
            auto row = repo::book_file::find_by_id(c, *book_file_id);
            if (!row || row->book_id != book_id) throw ApiError::not_found("Book file not found");
            return row;
        }
        for (auto& row : repo::book_file::find_by_book(c, book_id)) {
            if (row.is_book) return std::move(row);
        }
        return std::nullopt;
    });
    if (!file) throw ApiError::not_found("No book file found");
    plan.file = std::move(*file);

    // A send past the bounds costs nothing more: no copy is made for it.
    const auto& row = service::mail::MailSends::row();
    const auto user_waiting = static_cast<std::int64_t>(row.caller_queue);
    const auto all_waiting = static_cast<std::int64_t>(row.queue);
    const auto looked = co_await state.db.read(
        [&](core::db::Connection& c) { return repo::email_send::admission(c, user_id, user_waiting, all_waiting); });
    refuse_past_the_bounds(looked);
    // A send admitted from here on while the stop begins is recorded as stopped by its task.
    if (state.mail_sends->stopping()) throw ApiError::busy(std::string(kServerStopping));
    if (!state.blob) throw ApiError::storage("Object storage is not available");

    // The record holds what the send needs; the count and the record are one unit on the writer.
    repo::EmailSendValues values{user_id,          caller.username,         book_id,   plan.file.id,
                                 plan.provider.id, plan.recipient_address, plan.title};
    const auto admitted = co_await state.db.transaction(
        [&](core::db::Connection& c) { return repo::email_send::admit(c, values, user_waiting, all_waiting); });
    refuse_past_the_bounds(admitted.outcome);

    // The book's local copy is made only for an admitted send: requests that come at once, each
    // for another large book, copy no more books than their user may have waiting. A copy that
    // fails takes its record back, as if the send had never been admitted.
    auto copying = service::content::resolve_local_file(*state.blob, plan.file);
    if (const auto failure = co_await runtime::failure_of(std::move(copying))) {
        const auto id = admitted.id;
        auto withdrawing = state.db.write([id](core::db::Connection& c) { repo::email_send::withdraw(c, id); });
        // A catalogue that cannot take the record back leaves it waiting with no task: the next
        // start records it as unfinished.
        co_await runtime::failure_of(std::move(withdrawing));
        std::rethrow_exception(failure);
    }

    auto auditing = service::mail::audit_send(state.db, user_id, values.username, "EMAIL_SEND", book_id,
                                              "Sending '" + values.title + "' to " + values.recipient);
    co_await std::move(auditing);
    auto announcing = state.events.publish_log("Dispatching email: '" + values.title + "' to " + values.recipient);
    co_await std::move(announcing);

    service::mail::EmailDispatchJob job{
        .send_id = admitted.id,
        .send = std::move(values),
        .db = state.db,
        .store = state.blob,
        .events = state.events,
        .secrets = state.secrets,
        .options = state.mail,
        .sends = state.mail_sends,
    };
    job.options.address_policy = remote_url_policy(state);
    auto sending = service::mail::dispatch_email(std::move(job));
    std::string task_name = "email send";
    co_await runtime::spawn_here(std::move(sending), std::move(task_name));
}

}  // namespace

runtime::Task<http::Response> send_book(http::Request& req, const Caller& caller) {
    const auto body = co_await http::json_body<SendBookRequest>(req);
    auto starting = start_send(req, caller, body.book_id, body.provider_id, body.recipient_id, body.book_file_id);
    co_await std::move(starting);
    co_return http::Response::empty(204);
}

runtime::Task<http::Response> send_book_with_defaults(http::Request& req, const Caller& caller) {
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    auto starting = start_send(req, caller, book_id, std::nullopt, std::nullopt, std::nullopt);
    co_await std::move(starting);
    co_return http::Response::empty(204);
}

}  // namespace folioark::api::email
