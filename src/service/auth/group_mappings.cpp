/*
 * Carries the administrators' OIDC group mappings between API records and their table, each
 * operation as one job given to `db.read` or `db.write`. Permission names and library ids are JSON
 * text in a row and JSON values in a response: `compact` writes them on the way in, `stored_json`
 * parses them on the way out. Create and update read the row back inside the writing job, so they
 * answer with what was stored.
 */
#include "service/auth/group_mappings.hpp"

#include "core/error/api_error.hpp"
#include "platform/json/write.hpp"

#include <nlohmann/json.hpp>

namespace folioark::service::auth {
namespace {

namespace repo = core::repository;

// Parsing with exceptions off yields a discarded value for a broken text, so one bad row cannot
// fail the whole listing. Any valid JSON passes, not only arrays.
std::optional<nlohmann::json> stored_json(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto value = nlohmann::json::parse(*text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// An absent list stays null and an empty one becomes an empty array; both add nothing at group
// sync.
template <class T>
std::optional<std::string> compact(const std::optional<std::vector<T>>& list) {
    if (!list) return std::nullopt;
    return json::write_json(*list);
}

}  // namespace

OidcGroupMappingResponse group_mapping_from_row(repo::OidcGroupMappingRow row) {
    return {row.id,
            std::move(row.oidc_group_claim),
            row.is_admin,
            stored_json(row.permissions),
            stored_json(row.library_ids),
            std::move(row.description),
            std::move(row.created_at),
            std::move(row.updated_at)};
}

runtime::Task<std::vector<OidcGroupMappingResponse>> list_group_mappings(const db::Database& db) {
    auto job = [](db::Connection& c) { return repo::oidc_group_mapping::find_all(c); };
    auto rows = co_await db.read(std::move(job));
    std::vector<OidcGroupMappingResponse> out;
    out.reserve(rows.size());
    for (auto& row : rows) out.push_back(group_mapping_from_row(std::move(row)));
    co_return out;
}

runtime::Task<OidcGroupMappingResponse> create_group_mapping(const db::Database& db, OidcGroupMappingRequest request) {
    // The job may refer to `request`: it lives in this coroutine's frame, which waits for the
    // write to end.
    auto job = [&request](db::Connection& c) {
        const auto id = repo::oidc_group_mapping::insert(c, request.oidc_group_claim, request.is_admin.value_or(false),
                                                         compact(request.permissions), compact(request.library_ids),
                                                         request.description);
        auto row = repo::oidc_group_mapping::find_by_id(c, id);
        if (!row) throw ApiError::internal("Group mapping not found after insert");
        return *row;
    };
    co_return group_mapping_from_row(co_await db.write(std::move(job)));
}

runtime::Task<OidcGroupMappingResponse> update_group_mapping(const db::Database& db, std::int64_t id,
                                                             OidcGroupMappingRequest request) {
    // A full replace: an omitted `is_admin` is written as false and an omitted list as null. An
    // unknown id is noticed only when the row is read back.
    auto job = [&request, id](db::Connection& c) {
        repo::oidc_group_mapping::update(c, id, request.oidc_group_claim, request.is_admin.value_or(false),
                                         compact(request.permissions), compact(request.library_ids),
                                         request.description);
        auto row = repo::oidc_group_mapping::find_by_id(c, id);
        if (!row) throw ApiError::not_found("Group mapping not found");
        return *row;
    };
    co_return group_mapping_from_row(co_await db.write(std::move(job)));
}

runtime::Task<void> delete_group_mapping(const db::Database& db, std::int64_t id) {
    auto job = [id](db::Connection& c) { repo::oidc_group_mapping::remove(c, id); };
    co_await db.write(std::move(job));
}

}  // namespace folioark::service::auth
