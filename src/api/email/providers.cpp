#include "api/email/email.hpp"

#include "api/email/records.hpp"
#include "core/error/api_error.hpp"
#include "core/users/user_bounds.hpp"
#include "core/repository/email_provider.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"
#include "service/mail/fastmail.hpp"
#include "service/remote_fetch/remote_fetch.hpp"

#include <fmt/format.h>

namespace folioark::api::email {

namespace {

namespace repo = core::repository;
using core::ApiError;

EmailProviderDto provider_dto(repo::EmailProviderRow row) {
    return {row.id,         row.user_id,   std::move(row.name), std::move(row.host), row.port,
            std::move(row.username), std::move(row.from_address), row.auth, row.start_tls, row.is_default,
            row.shared,     std::move(row.created_at), row.provider_type};
}

// As the caller sees it: an own provider carries its default flag, another user's shared one is
// the caller's default only when the caller chose it (its owner's flag is the owner's).
EmailProviderDto provider_dto_for(repo::EmailProviderRow row, std::int64_t caller_id,
                                  std::optional<std::int64_t> chosen) {
    if (row.user_id != caller_id) row.is_default = chosen == row.id;
    return provider_dto(std::move(row));
}

struct VisibleProviders {
    std::vector<repo::EmailProviderRow> rows;
    std::optional<std::int64_t> chosen;
};

VisibleProviders read_visible(core::db::Connection& c, std::int64_t user_id, std::optional<std::int64_t> only) {
    VisibleProviders out;
    if (only) {
        if (auto row = repo::email_provider::find_by_id(c, *only)) out.rows.push_back(std::move(*row));
    } else {
        out.rows = repo::email_provider::list_for_user(c, user_id);
    }
    if (auto preference = repo::email_provider::find_preference_by_user(c, user_id)) {
        out.chosen = preference->email_provider_id;
    }
    return out;
}

const service::secrets::SecretBox& secret_box(const AppState& state) {
    if (!state.secrets) throw ApiError::internal("Secret store is not available");
    return *state.secrets;
}

// The values to store: the password sealed. An empty password on update keeps the stored one,
// sealed now if it was written in clear before sealing existed.
repo::EmailProviderValues stored_values(const AppState& state, CreateProviderRequest body,
                                        const std::string* kept_password) {
    const auto& box = secret_box(state);
    std::string password;
    std::string given = body.password;
    if (kept_password && body.password.empty()) {
        password = service::secrets::SecretBox::is_sealed(*kept_password) ? *kept_password : box.seal(*kept_password);
    } else {
        password = box.seal(body.password);
    }
    return {std::move(body.name),   std::move(body.host),         body.port,      std::move(body.username),
            std::move(password),    std::move(given),             std::move(body.from_address),
            body.auth,              body.start_tls,               body.shared,    body.provider_type};
}

runtime::Task<repo::EmailProviderRow> find_provider(const AppState& state, std::int64_t id) {
    auto row = co_await state.db.read([id](core::db::Connection& c) { return repo::email_provider::find_by_id(c, id); });
    if (!row) throw ApiError::not_found("Email provider not found");
    co_return std::move(*row);
}

std::string private_mail_host_text(std::string_view host) {
    return fmt::format("The mail server {} is on a private or internal network, which only an administrator's SMTP "
                       "provider may reach, unless an administrator allows that network in PRIVATE_FETCH_NETWORKS",
                       host);
}

// Names are unique per owner.
std::string name_taken(std::string_view name) { return fmt::format("An email provider named {} already exists", name); }

// A provider whose server is on the server's own or a private network would be saved and then
// fail every send in the background, where its user does not see why: it is refused when it is
// saved. An administrator's SMTP server may be anywhere (a relay of the local network); a JMAP
// service is held to the address policy whoever made it, here as when it is sent to. A host that
// does not resolve now is kept: the send says what came of it.
runtime::Task<void> refuse_private_mail_host(const AppState& state, const Caller& owner, const CreateProviderRequest& body) {
    const bool jmap = body.provider_type == repo::EmailProviderType::FastmailApi;
    if (!jmap && owner.is_admin) co_return;
    // No name past its bound is looked up.
    core::users::check_size(core::users::size::email_provider_host, body.host);
    std::string host;
    std::string port;
    if (jmap) {
        repo::EmailProviderRow row;
        row.host = body.host;
        host = service::remote_fetch::url_host(service::mail::fastmail::session_url(row, state.mail.jmap_default_host))
                   .value_or(std::string());
        port = "443";
    } else {
        host = body.host;
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        port = std::to_string(body.port);
    }
    if (host.empty()) co_return;
    std::vector<boost::asio::ip::address> addresses;
    try {
        auto resolving = service::remote_fetch::resolve_host(host, port);
        addresses = co_await std::move(resolving);
    } catch (const ApiError&) {
        co_return;
    }
    const auto& policy = remote_url_policy(state);
    for (const auto& address : addresses) {
        if (!policy.allows(address)) throw ApiError::bad_request(private_mail_host_text(host));
    }
}

void require_owner(const repo::EmailProviderRow& row, const Caller& caller) {
    if (row.user_id != caller.user_id) throw ApiError::forbidden("Access denied");
}

void require_visible(const repo::EmailProviderRow& row, const Caller& caller) {
    if (row.user_id != caller.user_id && !row.shared) throw ApiError::forbidden("Access denied");
}

}  // namespace

runtime::Task<http::Response> list_providers(http::Request& req, const Caller& caller) {
    const auto user_id = caller.user_id;
    auto visible = co_await app_state(req).db.read(
        [user_id](core::db::Connection& c) { return read_visible(c, user_id, std::nullopt); });
    std::vector<EmailProviderDto> dtos;
    dtos.reserve(visible.rows.size());
    for (auto& row : visible.rows) dtos.push_back(provider_dto_for(std::move(row), user_id, visible.chosen));
    co_return http::Response::json(200, json::write_json(dtos));
}

runtime::Task<http::Response> get_provider(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto id = http::path_param<std::int64_t>(req, "id");
    const auto user_id = caller.user_id;
    auto visible = co_await state.db.read([user_id, id](core::db::Connection& c) { return read_visible(c, user_id, id); });
    if (visible.rows.empty()) throw ApiError::not_found("Email provider not found");
    auto& row = visible.rows.front();
    require_visible(row, caller);
    co_return http::Response::json(200, json::write_json(provider_dto_for(std::move(row), user_id, visible.chosen)));
}

runtime::Task<http::Response> create_provider(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    auto body = co_await http::json_body<CreateProviderRequest>(req);
    auto checking = refuse_private_mail_host(state, caller, body);
    co_await std::move(checking);
    const auto values = stored_values(state, std::move(body), nullptr);
    const auto user_id = caller.user_id;
    auto row = co_await state.db.write([&](core::db::Connection& c) {
        const auto id = core::conflict_if_taken([&] { return repo::email_provider::insert(c, user_id, values); },
                                                name_taken(values.name));
        auto created = repo::email_provider::find_by_id(c, id);
        // The user's first own provider becomes the default, a provider shared by someone else
        // notwithstanding, unless the user has already chosen one.
        if (created && !repo::email_provider::find_preference_by_user(c, user_id) &&
            repo::email_provider::find_first_by_user(c, user_id)->id == id) {
            repo::email_provider::set_default(c, user_id, id);
            repo::email_provider::set_preference(c, user_id, id);
            // Read again: the answer says what the row now holds, the default flag included.
            created = repo::email_provider::find_by_id(c, id);
        }
        return created;
    });
    if (!row) throw ApiError::not_found("Email provider not created");
    co_return http::Response::json(201, json::write_json(provider_dto(std::move(*row))));
}

runtime::Task<http::Response> update_provider(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto id = http::path_param<std::int64_t>(req, "id");
    auto body = co_await http::json_body<CreateProviderRequest>(req);
    auto finding = find_provider(state, id);
    const auto current = co_await std::move(finding);
    require_owner(current, caller);
    auto checking = refuse_private_mail_host(state, caller, body);
    co_await std::move(checking);
    const auto values = stored_values(state, std::move(body), &current.password);
    auto row = co_await state.db.write([&](core::db::Connection& c) {
        core::conflict_if_taken([&] { repo::email_provider::update(c, caller.user_id, id, values); }, name_taken(values.name));
        return repo::email_provider::find_by_id(c, id);
    });
    if (!row) throw ApiError::not_found("Email provider not found");
    co_return http::Response::json(200, json::write_json(provider_dto(std::move(*row))));
}

runtime::Task<http::Response> delete_provider(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto id = http::path_param<std::int64_t>(req, "id");
    auto finding = find_provider(state, id);
    const auto row = co_await std::move(finding);
    require_owner(row, caller);
    const auto user_id = caller.user_id;
    const bool was_default = row.is_default;
    co_await state.db.write([&](core::db::Connection& c) {
        repo::email_provider::delete_by_id(c, id);
        if (!was_default) return;
        std::optional<repo::EmailProviderRow> next;
        try {
            next = repo::email_provider::find_first_by_user(c, user_id);
        } catch (const core::DatabaseError&) {
            next.reset();  // counts as none: the preference goes
        }
        if (next) {
            repo::email_provider::set_default(c, user_id, next->id);
            repo::email_provider::set_preference(c, user_id, next->id);
        } else {
            repo::email_provider::delete_preference(c, user_id);
        }
    });
    co_return http::Response::empty(200);
}

runtime::Task<http::Response> set_default_provider(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto id = http::path_param<std::int64_t>(req, "id");
    auto finding = find_provider(state, id);
    const auto row = co_await std::move(finding);
    require_visible(row, caller);
    const auto user_id = caller.user_id;
    co_await state.db.write([&](core::db::Connection& c) {
        repo::email_provider::set_default(c, user_id, id);
        repo::email_provider::set_preference(c, user_id, id);
    });
    co_return http::Response::empty(200);
}

}  // namespace folioark::api::email
