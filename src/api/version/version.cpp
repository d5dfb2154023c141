/*
 * Fetches the release list over HTTP, reads tags as number triples and compares them with the
 * configured version to answer the two version routes. Both handlers go through releases_of, which
 * runs fetch_releases only when the cache holds nothing fresh. Failures travel as the string
 * alternative of ReleasesOrError: get_version passes over it, get_changelog turns it into a 502.
 */
#include "api/version/version.hpp"

#include "api/app/app_state.hpp"
#include "api/response/http_response.hpp"
#include "platform/http_client/http_client.hpp"
#include "platform/json/error.hpp"
#include "platform/json/read.hpp"
#include "platform/json/write.hpp"
#include "platform/log/log.hpp"
#include "service/remote_fetch/remote_fetch.hpp"

#include <fmt/format.h>

#include <charconv>

namespace folioark::api::version {

namespace {

constexpr std::string_view kVersionTarget = "folioark_api::version";

// True only when the whole part is a number. std::from_chars takes no plus sign, so one is dropped
// first. On "3-rc1" it stops after the 3, so the part is refused although `out` was written; use
// `out` only on true.
bool read_u32(std::string_view part, std::uint32_t& out) {
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return false;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
    return ec == std::errc() && end == part.data() + part.size();
}

// Arrays compare element by element, so {1,10,0} is newer than {1,9,5}, and an equal triple is not
// newer.
bool newer(const VersionTriple& candidate, const VersionTriple& current) { return candidate > current; }

// The first page of `per_page` releases, from the state's cache while it is fresh.
runtime::Task<std::shared_ptr<const ReleasesOrError>> releases_of(const AppState& state, int per_page) {
    // The closure owns copies of the URL, page size and guard, so the fetch does not reach back
    // into the state.
    auto fetch = [url = state.releases_url, per_page,
                  guard = service::remote_fetch::connect_guard(remote_url_policy(state))]() {
        return fetch_releases(url, per_page, guard);
    };
    auto getting = state.releases->get(per_page, std::move(fetch));
    co_return co_await std::move(getting);
}

}  // namespace

VersionTriple parse_version(std::string_view text) {
    if (text.starts_with('v')) text.remove_prefix(1);
    VersionTriple out{0, 0, 0};
    std::size_t filled = 0;
    std::size_t start = 0;
    while (filled < 3) {
        const auto dot = text.find('.', start);
        const auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        std::uint32_t value = 0;
        if (read_u32(part, value)) out[filled++] = value;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

// The result points into `releases` and is valid only while that list lives; null means nothing is
// newer.
const GitHubRelease* pick_latest_newer(const VersionTriple& current, const std::vector<GitHubRelease>& releases) {
    const GitHubRelease* best = nullptr;
    VersionTriple best_triple{};
    for (const auto& release : releases) {
        const auto triple = parse_version(release.tag_name);
        if (!newer(triple, current)) continue;
        // The >= lets a later equal win: of "v1.3.0" and "1.3.0", both {1,3,0}, the second listed
        // is returned.
        if (!best || triple >= best_triple) {
            best = &release;
            best_triple = triple;
        }
    }
    return best;
}

runtime::Task<ReleasesOrError> fetch_releases(std::string releases_url, int per_page,
                                              http_client::AddressCheck allow_redirect) {
    http_client::ClientOptions options;
    options.connect_timeout = FETCH_TIME_LIMIT;
    options.total_timeout = FETCH_TIME_LIMIT;
    options.user_agent = "FolioArk";
    http_client::HttpClient client(options);
    http_client::Request request;
    request.url = fmt::format("{}{}per_page={}", releases_url,
                              releases_url.find('?') == std::string::npos ? "?" : "&", per_page);
    request.headers = {{"User-Agent", "FolioArk"}, {"Accept", "application/vnd.github.v3+json"}};
    request.allow_redirect = std::move(allow_redirect);
    std::string body;
    long status = 0;
    try {
        auto stream = co_await client.open(std::move(request));
        status = stream.status();
        if (status < 200 || status > 299) {
            co_return fmt::format("GitHub API returned {} {}", status, http::reason_phrase(static_cast<int>(status)));
        }
        while (auto chunk = co_await stream.next()) {
            // Tested before appending, so `body` never grows past the limit; an answer of exactly
            // 1048576 bytes still passes.
            if (body.size() + chunk->size() > FETCH_SIZE_LIMIT) {
                co_return fmt::format("GitHub API request failed: the answer is larger than {} bytes", FETCH_SIZE_LIMIT);
            }
            body += *chunk;
        }
    } catch (const http_client::HttpError& e) {
        co_return fmt::format("GitHub API request failed: {}", e.what());
    }
    try {
        co_return json::read_json<std::vector<GitHubRelease>>(body);
    } catch (const json::ReadError& e) {
        co_return fmt::format("Failed to parse GitHub response: {}", e.what());
    }
}

runtime::Task<http::Response> get_version(http::Request& req, const Caller&) {
    const AppState& state = app_state(req);
    VersionInfo info{state.config.app.version, std::nullopt};
    const auto current = parse_version(info.current);
    const auto fetched = co_await releases_of(state, 5);
    // On a failure get_if gives null, `latest` stays empty and the answer is still 200.
    if (const auto* releases = std::get_if<std::vector<GitHubRelease>>(fetched.get())) {
        if (const auto* latest = pick_latest_newer(current, *releases)) info.latest = latest->tag_name;
    }
    co_return http::Response::json(200, json::write_json(info));
}

runtime::Task<http::Response> get_changelog(http::Request& req, const Caller&) {
    const AppState& state = app_state(req);
    const auto current = parse_version(state.config.app.version);
    // A page size of 15 is a different cache key from the 5 of get_version, so the two routes keep
    // separate results and expiry times.
    const auto fetched = co_await releases_of(state, 15);
    if (const auto* error = std::get_if<std::string>(fetched.get())) {
        log::warn(kVersionTarget, "Failed to fetch changelog from GitHub", {{"error", *error}});
        co_return response::to_http_response(response::error_response(502, "Failed to fetch changelog: " + *error));
    }
    std::vector<ChangelogEntry> entries;
    // The error case has returned above, so std::get finds the list here and does not throw.
    for (const auto& release : std::get<std::vector<GitHubRelease>>(*fetched)) {
        if (!newer(parse_version(release.tag_name), current)) continue;
        // A release without a name is shown under its tag; a missing body or time becomes an empty
        // string.
        entries.push_back(ChangelogEntry{release.tag_name, release.name.value_or(release.tag_name),
                                         release.body.value_or(""), release.html_url,
                                         release.published_at.value_or("")});
    }
    co_return http::Response::json(200, json::write_json(entries));
}

}  // namespace folioark::api::version
