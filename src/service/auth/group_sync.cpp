/*
 * Folds the mappings found for the user's groups into one administrator flag, one list of right
 * names and one of library ids, then writes them to the user as `mode` says. ON_LOGIN puts the
 * folded result in place of what the user had; ON_LOGIN_ADDITIVE reads the current state and adds
 * to it. The early returns come before any write, so false means the user was left as it was.
 */
#include "service/auth/group_sync.hpp"

#include "core/repository/oidc_group_mapping.hpp"
#include "core/repository/permissions.hpp"
#include "core/repository/user.hpp"
#include "core/repository/user_library.hpp"
#include "platform/log/log.hpp"
#include "service/auth/oidc_settings.hpp"
#include "service/auth/permission_names.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace folioark::service::auth {
namespace {

namespace repo = core::repository;

template <class T>
void append_unique(std::vector<T>& out, const T& value) {
    if (std::find(out.begin(), out.end(), value) == out.end()) out.push_back(value);
}

// A JSON array of T, or nothing when the text is anything else.
template <class T>
std::optional<std::vector<T>> read_array(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const auto value = nlohmann::json::parse(*text, nullptr, false);
    if (!value.is_array()) return std::nullopt;
    std::vector<T> out;
    // All or nothing: a text holding "a" and 1, read as strings, gives no list at all rather than
    // just "a".
    for (const auto& entry : value) {
        if constexpr (std::is_same_v<T, std::string>) {
            if (!entry.is_string()) return std::nullopt;
            out.push_back(entry.get<std::string>());
        } else {
            if (!entry.is_number_integer()) return std::nullopt;
            out.push_back(entry.get<std::int64_t>());
        }
    }
    return out;
}

}  // namespace

bool sync_oidc_groups(db::Connection& writer, std::int64_t user_id, const std::vector<std::string>& groups,
                      std::string_view mode, bool bootstrap_admin) {
    if (mode != "ON_LOGIN" && mode != "ON_LOGIN_ADDITIVE") return false;
    if (groups.empty()) return false;
    const auto rows = repo::oidc_group_mapping::find_by_claims(writer, groups);
    if (rows.empty()) return false;

    bool admin = false;
    std::vector<std::string> names;
    std::vector<std::int64_t> libraries;
    // Mappings add up: library lists [1, 2] and [2, 3] give 1, 2, 3, and one administrator mapping
    // is enough. A missing or malformed list adds nothing, but its mapping's flag still counts.
    for (const auto& row : rows) {
        admin = admin || row.is_admin;
        if (auto list = read_array<std::string>(row.permissions))
            for (const auto& name : *list) append_unique(names, name);
        if (auto list = read_array<std::int64_t>(row.library_ids))
            for (const auto id : *list) append_unique(libraries, id);
    }

    if (mode == "ON_LOGIN") {
        if (auto perms = repo::permissions::find_by_user_id(writer, user_id)) {
            // For an administrator whom neither a mapping nor the configuration names, a count of
            // 1 keeps the flag and a count of 2 lets it go.
            bool keep = admin || bootstrap_admin;
            // The count and the update run on the one writer connection: no other write comes
            // between them.
            if (perms->permission_admin && !keep && repo::user::count_admins(writer) <= 1) {
                log::warn(OIDC_LOG_TARGET, "OIDC group sync kept the administrator flag of the last administrator",
                          {{"user_id", user_id}});
                keep = true;
            }
            perms->permission_admin = keep;
            apply_permission_names(*perms, names);
            repo::permissions::update(writer, user_id, *perms);
        }
        // Runs even when the user has no permissions row; with no ids gathered the user is left
        // without libraries.
        repo::user_library::set_user_libraries(writer, user_id, libraries);
        return true;
    }
    if (auto perms = repo::permissions::find_by_user_id(writer, user_id)) {
        if (admin || bootstrap_admin) perms->permission_admin = true;
        for (const auto& name : names) grant_permission_by_name(*perms, name);
        repo::permissions::update(writer, user_id, *perms);
    }
    // The list is written as a whole, so the current ids go in first: [1, 4] with gathered [4, 7]
    // is written as 1, 4, 7.
    auto current = repo::user_library::find_library_ids_for_user(writer, user_id);
    for (const auto id : libraries) append_unique(current, id);
    repo::user_library::set_user_libraries(writer, user_id, current);
    return true;
}

}  // namespace folioark::service::auth
