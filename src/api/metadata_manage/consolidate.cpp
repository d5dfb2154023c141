// Renaming, merging, splitting and deleting authors, categories, moods, tags, series names,
// publishers and languages across the whole catalogue, in one transaction each. The changed
// books get a fresh search text; after a consolidation their stored files follow in the
// background.

#include "api/app/app_state.hpp"
#include "api/metadata_manage/records.hpp"
#include "api/metadata_manage/routes.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/book_metadata_search_text.hpp"
#include "platform/http/extract.hpp"
#include "service/metadata_update/post_update.hpp"

namespace folioark::api::metadata_manage {

namespace values = core::repository::metadata_values;
using core::ApiError;

namespace {

void require_admin(const Caller& caller) {
    if (!caller.is_admin) throw ApiError::forbidden("Admin permission required");
}

}  // namespace

runtime::Task<http::Response> consolidate_metadata(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto request = co_await http::json_body<MergeMetadataRequest>(req);
    require_admin(caller);
    // Each changed book is marked for its write-back in the change's own transaction: a crash or
    // a failed write after the change's commit must not leave a book whose files never follow.
    const bool files_follow = state.blob != nullptr;
    auto affected = co_await state.db.transaction([&request, files_follow](core::db::Connection& c) {
        auto changed = values::consolidate(c, request.metadata_type, request.target_values, request.values_to_merge);
        core::repository::book_metadata::update_search_texts(c, changed);
        if (files_follow) {
            for (const auto book_id : changed) service::metadata_update::mark_write_back(c, book_id);
        }
        return changed;
    });
    if (!affected.empty() && files_follow) {
        // Work the change leaves running: it waits in turn, in the administrator's shares of the store.
        service::metadata_update::PostUpdateServices services{state.db, task_store(state, caller.user_id),
                                                              state.config.cache_dir(), caller.user_id};
        auto queueing = service::metadata_update::spawn_post_update_after_edits(std::move(services), std::move(affected));
        co_await std::move(queueing);
    }
    co_return http::Response(204);
}

runtime::Task<http::Response> delete_metadata(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto request = co_await http::json_body<DeleteMetadataRequest>(req);
    require_admin(caller);
    co_await state.db.transaction([&request](core::db::Connection& c) {
        core::repository::book_metadata::update_search_texts(c, values::remove(c, request.metadata_type, request.values_to_delete));
    });
    co_return http::Response(204);
}

}  // namespace folioark::api::metadata_manage
