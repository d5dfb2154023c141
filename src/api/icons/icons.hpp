#pragma once
// One shared library of SVG icons, kept only in the object store under "icons/svg/{name}.svg"
// (listing the store is the index). Anyone may read it; writing and deleting need the
// icon-management right (administrators hold it).

#include "api/app/route.hpp"
#include "api/icons/records.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::api {
struct AppState;
}

namespace folioark::api::icons {

inline constexpr std::string_view log_target = "folioark_api::icons";
inline constexpr std::int64_t default_page_size = 50;
inline constexpr std::int64_t max_page_size = 200;

// An uploaded SVG may carry script. Served straight from our origin it would run with the
// user's session when opened directly; with these headers it renders (as in <img>) but runs
// nothing and is never sniffed as HTML.
inline constexpr std::string_view icon_content_security_policy = "default-src 'none'; style-src 'unsafe-inline'; sandbox";

std::string icon_key(std::string_view name);
// The look of an SVG document, not a parse: after trimming white space it opens with "<svg"
// or "<?xml" and holds "</svg>" somewhere.
bool looks_like_svg(std::string_view data);
// Every name under the prefix, sorted bytewise; a listing failure is logged and shortens
// the list.
runtime::Task<std::vector<std::string>> list_icon_names(const AppState& state);

runtime::Task<http::Response> list_icons(http::Request& req, const Caller& caller);
runtime::Task<http::Response> create_icon(http::Request& req, const Caller& caller);
runtime::Task<http::Response> create_icons_batch(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_all_icon_contents(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_icon_content(http::Request& req, const Caller& caller);
runtime::Task<http::Response> delete_icon(http::Request& req, const Caller& caller);

}  // namespace folioark::api::icons
