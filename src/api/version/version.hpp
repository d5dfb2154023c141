#pragma once
// The running version and the newer releases, read from the project's release list through
// the state's release cache (an hour for an answer, five minutes for a failure). Neither route
// asks for a user or reads the database.

#include "api/app/route.hpp"
#include "api/version/records.hpp"
#include "api/version/release_cache.hpp"
#include "platform/http_client/address_check.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace folioark::api::version {

// Bounds of one fetch of the release list: the list is small, so a slow or oversized answer
// is a fault of the other side and must not hold a request (or its memory) for long.
inline constexpr std::chrono::milliseconds FETCH_TIME_LIMIT{10'000};
inline constexpr std::size_t FETCH_SIZE_LIMIT = 1 << 20;

using VersionTriple = std::array<std::uint32_t, 3>;

// (major, minor, patch): one leading "v" dropped, parts split at ".", parts that are not an
// unsigned 32-bit decimal dropped (later parts move up), missing ones 0.
VersionTriple parse_version(std::string_view text);
// Among the releases newer than `current`, the greatest; of equal greatest, the last listed.
const GitHubRelease* pick_latest_newer(const VersionTriple& current, const std::vector<GitHubRelease>& releases);

// The first page of `per_page` releases from `releases_url`, or the error text. Redirects go
// only where `allow_redirect` lets them (none: not followed).
runtime::Task<ReleasesOrError> fetch_releases(std::string releases_url, int per_page,
                                              http_client::AddressCheck allow_redirect);

// 200 {"current", "latest"?}; a failed fetch only leaves "latest" out.
runtime::Task<http::Response> get_version(http::Request& req, const Caller& caller);
// 200 with the newer releases in the list's order; a failed fetch is logged and answered 502
// with its reason.
runtime::Task<http::Response> get_changelog(http::Request& req, const Caller& caller);

}  // namespace folioark::api::version
