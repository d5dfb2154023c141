#include "service/covers/webp_completion.hpp"

#include "core/repository/book.hpp"
#include "media/cover/cover_store.hpp"
#include "platform/log/log.hpp"

#include <exception>
#include <string>
#include <vector>

namespace folioark::service::covers {
namespace {

constexpr std::string_view kLogTarget = "folioark_service::covers";
constexpr std::int64_t kBatch = 500;

runtime::Task<void> complete_in_background(core::db::Database db, core::blob::BlobStoreHandle store) {
    auto completing = complete_missing_webp(std::move(db), std::move(store));
    co_await std::move(completing);
}

}  // namespace

runtime::Task<std::size_t> complete_missing_webp(core::db::Database db, core::blob::BlobStoreHandle store) {
    std::size_t written = 0;
    if (!store) co_return written;
    std::int64_t after = 0;
    while (true) {
        std::vector<std::int64_t> ids;
        try {
            ids = co_await db.read([after](core::db::Connection& c) {
                return core::repository::book::find_ids_with_cover_after(c, after, kBatch);
            });
        } catch (const std::exception& e) {
            log::warn(kLogTarget, "Failed to list books with covers", {{"error", std::string(e.what())}});
            break;
        }
        if (ids.empty()) break;
        for (const std::int64_t id : ids) {
            after = id;
            auto completing = media::cover::complete_webp_variants(*store, id);
            written += co_await std::move(completing);
        }
    }
    if (written > 0) log::info(kLogTarget, "Completed missing WebP cover variants", {{"written", written}});
    co_return written;
}

void spawn_webp_completion(const runtime::Executor& executor, core::db::Database db, core::blob::BlobStoreHandle store) {
    runtime::spawn(executor, complete_in_background(std::move(db), std::move(store)), "webp completion");
}

}  // namespace folioark::service::covers
