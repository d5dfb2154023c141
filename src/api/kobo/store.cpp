#include "api/kobo/store.hpp"

#include "api/app/app_state.hpp"
#include "api/device_auth/kobo_auth.hpp"
#include "api/kobo/book_access.hpp"
#include "api/kobo/kobo.hpp"
#include "api/kobo/kobo_proxy.hpp"
#include "api/kobo/store_proxy.hpp"
#include "api/media/media.hpp"
#include "core/blob/recorded_object.hpp"
#include "api/media/reader_thumbnail.hpp"
#include "api/router/kobo_token.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/book.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/book_metadata.hpp"
#include "core/repository/user_book_progress.hpp"
#include "platform/runtime/busy.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/http/extract.hpp"
#include "platform/http/headers.hpp"
#include "platform/http/logged_target.hpp"
#include "platform/log/log.hpp"
#include "service/kobo/conversion.hpp"
#include "service/kobo/entitlements.hpp"
#include "service/kobo/reading_state_records.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace folioark::api::kobo {

namespace {

namespace repo = core::repository;
namespace ent = service::kobo::entitlements;
using core::ApiError;
using service::kobo::reading_state::parse_book_id;

constexpr std::string_view builtin_resources =
#include "api/kobo/kobo_builtin_resources.inc"
    ;

// The vendor's book-image server; only store image ids are sent there.
constexpr std::string_view book_image_cdn = "https://cdn.kobo.com/book-images";

constexpr std::uint64_t catch_all_body_limit = 1024 * 1024;

std::string param(const http::Request& req, std::string_view name, std::string_view fallback = {}) {
    const auto params = http::path_param_map(req);
    const auto found = params.find(std::string(name));
    return found == params.end() ? std::string(fallback) : found->second;
}

// 24 hexadecimal digits of a fresh random UUID.
std::string random_token() {
    std::string uuid = crypto::uuid_v4();
    std::erase(uuid, '-');
    return uuid.substr(0, 24);
}

runtime::Task<http::Response> forward_or_local(http::Request& req, std::string local) {
    const AppState& state = app_state(req);
    auto checking = store_forwarding_enabled(state);
    if (!co_await std::move(checking)) co_return http::Response::json(200, std::move(local));
    try {
        auto forwarding = proxy_to_store(state, req.method(), req.path(), req.query(), req.headers(), std::nullopt);
        co_return relay_store_response(co_await std::move(forwarding));
    } catch (const std::exception& e) {
        log::warn(supplementary_target, "Kobo store proxy failed, serving local stand-in",
                  {{"path", http::logged_path(req)}, {"error", e.what()}});
    }
    co_return http::Response::json(200, std::move(local));
}

}  // namespace

std::string user_profile_json() {
    return R"({"AffiliateName":"FolioArk","OneStore":false,"ChildAccount":false,"LibraryMigrated":true,)"
           R"("VipMembershipPurchased":true,"HasPurchased":true,"HasPurchasedBook":true,"HasPurchasedAudiobook":false,)"
           R"("SafeSearch":false,"AudiobooksEnabled":false,"OrangeAffiliated":false,"EligibleForOrangeDeal":false,)"
           R"("PlatformId":"00000000-0000-0000-0000-000000000001","PartnerId":"00000000-0000-0000-0000-000000000001",)"
           R"("KoboCrmOptInSettings":"ExplicitlyConsentedNo","PrivatePermissions":[],"LinkedAccounts":[]})";
}

runtime::Task<http::Response> initialization(http::Request& req, const Caller&) {
    const AppState& state = app_state(req);
    const auto& device = kobo_auth::kobo_auth_user(req);
    const std::string base = request_base_url(req.headers());
    std::optional<nlohmann::json> resources;
    auto checking = store_forwarding_enabled(state);
    if (co_await std::move(checking)) {
        try {
            auto forwarding = proxy_to_store(state, "GET", req.path(), req.query(), req.headers(), std::nullopt);
            const auto answer = co_await std::move(forwarding);
            if (answer.body && answer.body->is_object()) {
                const auto found = answer.body->find("Resources");
                if (found != answer.body->end() && found->is_object()) resources = *found;
            }
            if (!resources) log::warn(supplementary_target, "Unexpected response from Kobo /v1/initialization, fallback to noproxy");
        } catch (const std::exception& e) {
            log::warn(supplementary_target, "Failed to get response from Kobo /v1/initialization, fallback to noproxy",
                      {{"error", e.what()}});
        }
    }
    if (!resources) resources = parse_any(builtin_resources).value_or(nlohmann::json::object());
    auto& map = *resources;
    const std::string prefix = base + "/api/kobo/" + device.token + "/";
    map["delete_entitlement"] = prefix + "v1/library/{Ids}";
    map["get_tests_request"] = prefix + "v1/analytics/gettests";
    map["library_book"] = prefix + "v1/user/library/books/{LibraryItemId}";
    map["library_metadata"] = prefix + "v1/library/{Ids}/metadata";
    map["library_search"] = prefix + "v1/library/search";
    map["library_sync"] = prefix + "v1/library/sync";
    map["post_analytics_event"] = prefix + "v1/analytics/event";
    map["reading_state"] = prefix + "v1/library/{Ids}/state";
    map["user_profile"] = prefix + "v1/user/profile";
    map["user_ratings"] = prefix + "v1/products/{ProductId}/rating/{Rating}";
    map["deals"] = prefix + "v1/deals";
    map["image_host"] = base;
    map["reading_services_host"] = base;
    map["image_url_template"] = prefix + "v1/books/{ImageId}/thumbnail/{Width}/{Height}/false/image.jpg";
    map["image_url_quality_template"] =
        prefix + "v1/books/{ImageId}/thumbnail/{Width}/{Height}/{Quality}/{IsGreyscale}/image.jpg";
    http::Response response = http::Response::json(200, write_any(nlohmann::json{{"Resources", std::move(map)}}));
    // A fixed placeholder: the device wants the header, and it grants nothing.
    response.headers().set("x-kobo-apitoken", crypto::base64_encode("{}"));
    co_return response;
}

runtime::Task<http::Response> user_profile(http::Request& req, const Caller&) {
    co_return co_await forward_or_local(req, user_profile_json());
}

runtime::Task<http::Response> deals(http::Request& req, const Caller&) {
    co_return co_await forward_or_local(req, R"({"Deals":[]})");
}

runtime::Task<http::Response> analytics_get_tests(http::Request&, const Caller&) {
    co_return http::Response::json(200, write_any(nlohmann::json{{"Result", "Success"}, {"TestKey", random_token()}}));
}

runtime::Task<http::Response> analytics_event(http::Request&, const Caller&) { co_return http::Response::empty(200); }

// Removing a book on the device removes nothing here.
runtime::Task<http::Response> delete_library_book(http::Request&, const Caller&) {
    co_return http::Response::empty(200);
}

runtime::Task<http::Response> store_fallback_handler(http::Request& req, const Caller&) {
    const AppState& state = app_state(req);
    auto checking = store_forwarding_enabled(state);
    if (!co_await std::move(checking)) co_return http::Response::empty(200);
    std::string body;
    try {
        auto reading = req.body().read_all(catch_all_body_limit);
        body = co_await std::move(reading);
    } catch (const runtime::ServerBusy&) {
        // Past the caller's share of the bodies held in memory: refused before it is read.
        throw;
    } catch (const std::exception& e) {
        log::warn(supplementary_target, "Failed to read request body for Kobo proxy", {{"error", e.what()}});
        co_return http::Response::empty(200);
    }
    std::optional<nlohmann::json> parsed;
    if (!body.empty()) parsed = parse_any(body);
    try {
        auto forwarding = proxy_to_store(state, req.method(), req.path(), req.query(), req.headers(), std::move(parsed));
        co_return relay_store_response(co_await std::move(forwarding));
    } catch (const std::exception& e) {
        log::warn(supplementary_target, "Kobo proxy request failed, returning 200 OK",
                  {{"path", http::logged_path(req)}, {"error", e.what()}});
    }
    co_return http::Response::empty(200);
}

runtime::Task<http::Response> book_metadata(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto blob = request_store(req, caller);
    const auto& device = kobo_auth::kobo_auth_user(req);
    const auto book_id = parse_book_id(param(req, "bookId"));
    if (!book_id) {
        auto checking = store_forwarding_enabled(state);
        if (!co_await std::move(checking)) throw ApiError::not_found("Book not found");
        auto forwarding = proxy_to_store(state, "GET", req.path(), req.query(), req.headers(), std::nullopt);
        co_return relay_store_response(co_await std::move(forwarding));
    }
    auto checking = user_can_access_book(state.db, device.user_id, *book_id);
    if (!co_await std::move(checking)) co_return http::Response::json(200, "[]");
    const std::string base = request_base_url(req.headers());
    struct Loaded {
        std::optional<repo::book::BookRow> book;
        std::optional<repo::book_metadata::BookMetadataRow> metadata;
        std::vector<repo::book_file::BookFileRow> files;
        std::vector<std::string> authors;
    };
    const auto loaded = co_await state.db.read([&](core::db::Connection& c) {
        Loaded out;
        out.book = repo::book::find_by_id(c, *book_id);
        if (!out.book) return out;
        out.metadata = repo::book_metadata::find_by_book_id(c, *book_id);
        out.files = repo::book_file::find_by_book(c, *book_id);
        const std::array<std::int64_t, 1> ids{*book_id};
        for (auto& [id, author] : repo::book_metadata::find_authors_for_books(c, ids)) out.authors.push_back(author.name.value_or(""));
        return out;
    });
    if (!loaded.book) co_return http::Response::json(200, "[]");
    // Formats and slug as the library sync writes them, so the device sees one record either way.
    auto settings_loading = service::kobo::conversion::load_settings_or_defaults(state.db);
    const auto settings = co_await service::kobo::conversion::effective_settings(co_await std::move(settings_loading));
    const std::string id = std::to_string(*book_id);
    const auto* m = loaded.metadata ? &*loaded.metadata : nullptr;
    std::string title = m && !m->title.empty() ? m->title : fmt::format("Book {}", id);
    nlohmann::json record{{"RevisionId", id},
                          {"CrossRevisionId", id},
                          {"Title", title},
                          {"Contributors", loaded.authors},
                          {"Language", m && m->language ? *m->language : std::string("en")},
                          {"Slug", ent::slug(title)},
                          {"CoverImageId", id},
                          {"DownloadUrls", ent::download_urls(loaded.files, settings, base, device.token, *book_id)},
                          {"Categories", nlohmann::json::array({"00000000-0000-0000-0000-000000000001"})},
                          {"EntitlementId", id},
                          {"Genre", "00000000-0000-0000-0000-000000000001"},
                          {"WorkId", id},
                          {"ExternalIds", nlohmann::json::array()},
                          {"CurrentDisplayPrice", {{"CurrencyCode", "USD"}, {"TotalAmount", 0.0}}},
                          {"CurrentLoveDisplayPrice", {{"TotalAmount", 0.0}}},
                          {"IsSocialEnabled", true},
                          {"IsPreOrder", false},
                          {"IsInternetArchive", false},
                          {"IsEligibleForKoboLove", false},
                          {"PhoneticPronunciations", nlohmann::json::object()}};
    nlohmann::json roles = nlohmann::json::array();
    for (const auto& name : loaded.authors) roles.push_back({{"Name", name}});
    record["ContributorRoles"] = std::move(roles);
    if (m) {
        if (m->subtitle) record["Subtitle"] = *m->subtitle;
        if (m->description) record["Description"] = *m->description;
        if (m->publisher) record["Publisher"] = {{"Imprint", *m->publisher}, {"Name", *m->publisher}};
        if (m->isbn_13) record["Isbn"] = *m->isbn_13;
        if (m->published_date) record["PublicationDate"] = *m->published_date;
        if (m->series_name) {
            const double number = m->series_number.value_or(0.0);
            record["Series"] = {{"Id", crypto::to_hex(crypto::md5(*m->series_name))},
                                {"Name", *m->series_name},
                                {"Number", m->series_number ? ent::series_number_text(number) : std::string("0")},
                                {"NumberFloat", number}};
        }
    }
    // The size of what the download sends, as the library sync tells it.
    if (const auto first = std::find_if(loaded.files.begin(), loaded.files.end(), [](const auto& f) { return f.is_book; });
        first != loaded.files.end() && blob) {
        std::vector<ent::SentSizeQuery> query{{&record["DownloadUrls"], *first}};
        auto telling = ent::tell_sizes_to_be_sent(state.db, blob, settings, device.user_id, std::move(query));
        co_await std::move(telling);
    }
    co_return http::Response::json(200, write_any(nlohmann::json::array({std::move(record)})));
}

runtime::Task<http::Response> rate_product(http::Request& req, const Caller&) {
    const AppState& state = app_state(req);
    const auto& device = kobo_auth::kobo_auth_user(req);
    const auto book_id = parse_book_id(param(req, "bookId"));
    if (!book_id) {
        auto checking = store_forwarding_enabled(state);
        if (!co_await std::move(checking)) throw ApiError::not_found("Book not found");
        auto forwarding = proxy_to_store(state, "POST", req.path(), req.query(), req.headers(), std::nullopt);
        co_return relay_store_response(co_await std::move(forwarding));
    }
    const auto rating = parse_book_id(param(req, "rating"));
    if (!rating) throw ApiError::not_found("Invalid rating");
    const auto book = co_await state.db.read([&](core::db::Connection& c) { return repo::book::find_by_id(c, *book_id); });
    if (!book) throw ApiError::not_found("Book not found");
    auto checking = user_can_access_book(state.db, device.user_id, *book_id);
    if (!co_await std::move(checking)) {
        log::info(supplementary_target, "User does not have access to rate book",
                  {{"user_id", device.user_id}, {"book_id", *book_id}});
        throw ApiError::not_found("Book not found");
    }
    const std::int32_t personal = static_cast<std::int32_t>(std::clamp<std::int64_t>(*rating, 0, 5) * 2);
    const std::int64_t user_id = device.user_id;
    co_await state.db.write([&](core::db::Connection& c) {
        core::not_found_if_gone([&] { repo::user_book_progress::set_personal_rating(c, user_id, *book_id, personal); },
                                "Book not found");
    });
    co_return http::Response::empty(200);
}

runtime::Task<http::Response> next_read(http::Request& req, const Caller&) {
    const AppState& state = app_state(req);
    if (parse_book_id(param(req, "bookId"))) co_return http::Response::empty(200);
    auto checking = store_forwarding_enabled(state);
    if (!co_await std::move(checking)) co_return http::Response::empty(200);
    auto forwarding = proxy_to_store(state, req.method(), req.path(), req.query(), req.headers(), std::nullopt);
    co_return relay_store_response(co_await std::move(forwarding));
}

runtime::Task<http::Response> auth_device(http::Request& req, const Caller&) {
    const AppState& state = app_state(req);
    auto body = co_await http::json_body<nlohmann::json>(req);
    auto checking = store_forwarding_enabled(state);
    if (co_await std::move(checking)) {
        // Built in place: a JSON value converts to almost anything, an optional of itself included.
        std::optional<nlohmann::json> forwarded(std::in_place, body);
        try {
            auto forwarding = proxy_to_store(state, "POST", req.path(), req.query(), req.headers(), std::move(forwarded));
            co_return relay_store_response(co_await std::move(forwarding));
        } catch (const std::exception& e) {
            // A store out of reach must not keep the device from signing in: the tokens are the
            // device's own to present, and nothing here checks them.
            log::warn(supplementary_target, "Kobo store proxy failed, serving local stand-in",
                      {{"path", http::logged_path(req)}, {"error", e.what()}});
        }
    }
    std::string user_key;
    if (body.is_object()) {
        if (const auto found = body.find("UserKey"); found != body.end() && found->is_string()) user_key = *found;
    }
    const std::string access = random_token();
    const std::string refresh = random_token();
    const std::string tracking = crypto::uuid_v4();
    // Written by hand to keep the record's member order.
    nlohmann::json ordered_keys = nlohmann::json::array({user_key, access, refresh, "Bearer", tracking});
    std::string out = "{";
    const char* names[] = {"UserKey", "AccessToken", "RefreshToken", "TokenType", "TrackingId"};
    for (std::size_t i = 0; i < 5; ++i) {
        if (i) out += ',';
        out += write_any(names[i]) + ":" + write_any(ordered_keys[i]);
    }
    out += "}";
    co_return http::Response::json(200, std::move(out));
}

runtime::Task<http::Response> cover_thumbnail(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto blob = request_store(req, caller);
    const auto& device = kobo_auth::kobo_auth_user(req);
    const std::string image_id = param(req, "imageId");
    if (const auto book_id = parse_book_id(image_id)) {
        auto checking = user_can_access_book(state.db, device.user_id, *book_id);
        if (!co_await std::move(checking)) throw ApiError::not_found("Cover not found");
        const auto book = co_await state.db.read(
            [id = *book_id](core::db::Connection& c) { return core::repository::book::find_by_id(c, id); });
        if (!book) throw ApiError::not_found("Cover not found");
        for (const auto which : {media::BookPicture::Thumbnail, media::BookPicture::Cover}) {
            const auto record =
                co_await media::book_picture_record(state, *book, which, runtime::FileWorkFor(req.client_gone(), device.user_id));
            if (!record) continue;
            auto reading = core::blob::read_if_present(*blob, *record);
            if (auto bytes = co_await std::move(reading)) co_return media::image_response(std::move(*bytes));
        }
        throw ApiError::not_found("Cover not found");
    }
    auto checking = store_forwarding_enabled(state);
    if (!co_await std::move(checking)) throw ApiError::not_found("Not Found");
    const std::string url = fmt::format("{}/{}/{}/{}/{}/image.jpg", book_image_cdn, image_id, param(req, "width", "400"),
                                        param(req, "height", "600"), param(req, "isGreyscale", "false"));
    if (!http::is_valid_field_value(url)) throw ApiError::not_found("Invalid image ID");
    http::Response response(307);
    response.headers().set("Location", url);
    co_return response;
}

}  // namespace folioark::api::kobo
