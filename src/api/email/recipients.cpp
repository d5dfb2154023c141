/*
 * Answers the requests on a user's mail recipients, from listing them to choosing the default. A
 * request that names an id first goes through owned_recipient, which ends it with 404 or 403
 * before anything is written; the change itself then runs in a separate write call. Creating and
 * updating also check the address before they write, and report one already in use through
 * conflict_if_taken. Creating a first recipient and deleting the default one also set the default
 * flag.
 */
#include "api/email/email.hpp"

#include "api/email/records.hpp"
#include "core/error/api_error.hpp"
#include "core/users/user_bounds.hpp"
#include "core/repository/email_recipient.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"
#include "platform/smtp/mail_address.hpp"

#include <fmt/format.h>

namespace folioark::api::email {

namespace {

namespace repo = core::repository;
using core::ApiError;

// The row is taken by value so that its strings can be moved out. The values are matched by
// position, so their order must follow the fields of EmailRecipientDto.
EmailRecipientDto recipient_dto(repo::EmailRecipientRow row) {
    return {row.id, row.user_id, std::move(row.email), std::move(row.name), row.is_default, std::move(row.created_at)};
}

// Addresses are unique per owner.
std::string address_taken(std::string_view email) {
    return fmt::format("An email recipient with the address {} already exists", email);
}

// The address goes into the envelope and the headers of every send, so one that the mail
// rules do not allow (a CR or LF that would add a header line, most of all) is refused when
// it is saved rather than failing each send later, in the background. The rule is the
// delivery's own, so whatever is saved can be sent.
void check_recipient_address(std::string_view email) {
    // The parser's own reason goes into the 400 answer, so the user learns what is wrong with the
    // address.
    const auto parsed = smtp::parse_mailbox(email);
    if (!parsed.mailbox) throw ApiError::bad_request(fmt::format("Invalid recipient address: {}", parsed.error));
}

// Recipients are private: only their owner reaches them, administrators included.
runtime::Task<repo::EmailRecipientRow> owned_recipient(const AppState& state, std::int64_t id, const Caller& caller) {
    auto row = co_await state.db.read([id](core::db::Connection& c) { return repo::email_recipient::find_by_id(c, id); });
    // This test has to come first, as the next one reads the row's owner: an unknown id gives 404,
    // another user's recipient 403.
    if (!row) throw ApiError::not_found("Email recipient not found");
    if (row->user_id != caller.user_id) throw ApiError::forbidden("Access denied");
    co_return std::move(*row);
}

}  // namespace

runtime::Task<http::Response> list_recipients(http::Request& req, const Caller& caller) {
    const auto user_id = caller.user_id;
    auto rows = co_await app_state(req).db.read(
        [user_id](core::db::Connection& c) { return repo::email_recipient::list_for_user(c, user_id); });
    std::vector<EmailRecipientDto> dtos;
    dtos.reserve(rows.size());
    for (auto& row : rows) dtos.push_back(recipient_dto(std::move(row)));
    co_return http::Response::json(200, json::write_json(dtos));
}

runtime::Task<http::Response> get_recipient(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto id = http::path_param<std::int64_t>(req, "id");
    auto finding = owned_recipient(state, id, caller);
    auto row = co_await std::move(finding);
    co_return http::Response::json(200, json::write_json(recipient_dto(std::move(row))));
}

runtime::Task<http::Response> create_recipient(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto body = co_await http::json_body<CreateRecipientRequest>(req);
    // Checked before the write starts, so a refused address leaves nothing behind in the database.
    check_recipient_address(body.email);
    const auto user_id = caller.user_id;
    // The lambda may capture by reference because this coroutine waits for the write, which keeps
    // body and user_id alive until it is done.
    auto row = co_await state.db.write([&](core::db::Connection& c) {
        const auto id = core::conflict_if_taken(
            [&] { return repo::email_recipient::insert(c, user_id, body.email, body.name, body.default_recipient); },
            address_taken(body.email));
        // Read back because the answer needs values that the body does not carry, such as the
        // creation time.
        auto created = repo::email_recipient::find_by_id(c, id);
        // A user's first recipient becomes the default; the answer still shows the flag as sent.
        if (created && repo::email_recipient::list_for_user(c, user_id).size() == 1) {
            // The list already contains the new row, so a size of 1 means that the user had no
            // recipient before it.
            repo::email_recipient::set_default(c, user_id, id);
        }
        return created;
    });
    if (!row) throw ApiError::not_found("Email recipient not created");
    co_return http::Response::json(201, json::write_json(recipient_dto(std::move(*row))));
}

runtime::Task<http::Response> update_recipient(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto id = http::path_param<std::int64_t>(req, "id");
    const auto body = co_await http::json_body<CreateRecipientRequest>(req);
    // Comes before the ownership check, so an invalid address is answered with 400 even when the
    // id does not exist.
    check_recipient_address(body.email);
    auto finding = owned_recipient(state, id, caller);
    // The row itself is not needed; the call is made for the 404 or 403 it throws.
    co_await std::move(finding);
    auto row = co_await state.db.write([&](core::db::Connection& c) {
        core::conflict_if_taken([&] { repo::email_recipient::update(c, caller.user_id, id, body.email, body.name); },
                                address_taken(body.email));
        return repo::email_recipient::find_by_id(c, id);
    });
    // The ownership check and the write are separate database calls, so the recipient can be
    // deleted in between; the read-back then finds no row and the answer is 404.
    if (!row) throw ApiError::not_found("Email recipient not found");
    co_return http::Response::json(200, json::write_json(recipient_dto(std::move(*row))));
}

runtime::Task<http::Response> delete_recipient(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto id = http::path_param<std::int64_t>(req, "id");
    auto finding = owned_recipient(state, id, caller);
    const auto row = co_await std::move(finding);
    const auto user_id = caller.user_id;
    // Noted from the row read above, since the delete below removes it from the table.
    const bool was_default = row.is_default;
    co_await state.db.write([&](core::db::Connection& c) {
        repo::email_recipient::delete_by_id(c, id);
        // Deleting any other recipient leaves the default where it is.
        if (!was_default) return;
        // A DatabaseError from the search for a successor is caught inside the write, so it does
        // not turn the deletion into a failed request.
        std::optional<repo::EmailRecipientRow> next;
        try {
            // Searched only after the delete, or the row being removed could be picked as its own
            // successor.
            next = repo::email_recipient::find_first_by_user(c, user_id);
        } catch (const core::DatabaseError&) {
            next.reset();  // counts as none: no default is left
        }
        // With recipients 3 (the default) and 5, deleting 3 makes 5 the default; deleting 5 as
        // well finds no successor and sets nothing.
        if (next) repo::email_recipient::set_default(c, user_id, next->id);
    });
    co_return http::Response::empty(200);
}

runtime::Task<http::Response> set_default_recipient(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto id = http::path_param<std::int64_t>(req, "id");
    auto finding = owned_recipient(state, id, caller);
    co_await std::move(finding);
    const auto user_id = caller.user_id;
    // Choosing a provider also stores a preference, as the provider may be one that another user
    // shares; a recipient belongs to the caller, so the flag is all that is set here.
    co_await state.db.write([&](core::db::Connection& c) { repo::email_recipient::set_default(c, user_id, id); });
    co_return http::Response::empty(200);
}

}  // namespace folioark::api::email
