/*
 * Maps the release list and the version answers between JSON and plain structs. Each json_record
 * pairs a member name with a field, and GitHubRelease is the shape read from the list while
 * VersionInfo and ChangelogEntry are the shapes written out.
 */
#pragma once
// The release list of the project's repository, and the version answers built from it.

#include "platform/json/record.hpp"

#include <optional>
#include <string>

namespace folioark::api::version {

// One element of the release list; other members are skipped.
struct GitHubRelease {
    std::string tag_name;
    // Name, body and publishing time may be absent from a release; get_changelog puts a fallback
    // in place of each.
    std::optional<std::string> name;
    std::optional<std::string> body;
    std::string html_url;
    std::optional<std::string> published_at;

    static constexpr auto json_record() {
        using S = GitHubRelease;
        return json::record("GitHubRelease", json::required("tag_name", &S::tag_name), json::optional("name", &S::name),
                            json::optional("body", &S::body), json::required("html_url", &S::html_url),
                            json::optional("published_at", &S::published_at));
    }
};

struct VersionInfo {
    std::string current;
    // Empty when no newer release is known; omit_when_empty then leaves the member out of the
    // answer.
    std::optional<std::string> latest;

    static constexpr auto json_record() {
        using S = VersionInfo;
        return json::record("VersionInfo", json::required("current", &S::current),
                            json::optional("latest", &S::latest).omit_when_empty());
    }
};

struct ChangelogEntry {
    std::string version;
    std::string name;
    std::string changelog;
    std::string url;
    // The JSON member is spelled publishedAt, unlike the published_at it is filled from.
    std::string published_at;

    static constexpr auto json_record() {
        using S = ChangelogEntry;
        return json::record("ChangelogEntry", json::required("version", &S::version), json::required("name", &S::name),
                            json::required("changelog", &S::changelog), json::required("url", &S::url),
                            json::required("publishedAt", &S::published_at));
    }
};

}  // namespace folioark::api::version
