#include "service/libraries/store_claim.hpp"

#include "core/blob/stored_check.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/catalogue.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace folioark::service::libraries {
namespace {

constexpr std::string_view kTarget = "folioark::store_claim";
// A claim is one short line; anything longer is not ours to read whole.
constexpr std::uint64_t kClaimMaxBytes = 256;

bool is_name(std::string_view text) {
    return !text.empty() && text.size() <= 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string describe_store(const core::blob::StoreSettings& settings) {
    if (settings.backend == "local") return fmt::format("the local store directory {}", settings.local_root.string());
    std::string out = fmt::format("the bucket {} at {}", settings.bucket.value_or(""), settings.endpoint.value_or(""));
    if (!settings.prefix.empty()) out += fmt::format(" under the prefix {}", settings.prefix);
    return out;
}

runtime::Task<std::optional<std::string>> read_store_claim(const core::blob::BlobStore& store) {
    const std::string key(store_claim_key);
    std::optional<core::blob::ObjectMetadata> found;
    try {
        found = co_await store.head(key);
    } catch (const core::ApiError& e) {
        if (e.kind() != core::ApiErrorKind::NotFound) throw;
    }
    if (!found) co_return std::nullopt;
    if (found->size > kClaimMaxBytes) {
        throw StoreClaimRefused(fmt::format("The store's {} holds {} bytes, which is no catalogue's name: it was not "
                                            "written by folioark; move it away if the store is this catalogue's",
                                            key, found->size));
    }
    // The claim is no book's object and has no record: read raw, bounded by the size its HEAD gave.
    std::string text = co_await core::blob::Unrecorded::get_bytes(store, key, kClaimMaxBytes);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!is_name(text)) {
        throw StoreClaimRefused(fmt::format("The store's {} holds no catalogue's name: it was not written by folioark; "
                                            "move it away if the store is this catalogue's",
                                            key));
    }
    co_return text;
}

runtime::Task<void> write_store_claim(const core::blob::BlobStore& store, const std::string& catalogue_id) {
    // Verified like every write: a claim the store acknowledged and did not keep is no claim.
    auto put = core::blob::put_bytes_verified(store, std::string(store_claim_key), catalogue_id + "\n",
                                              std::string("text/plain"), "catalogue claim");
    co_await std::move(put);
}

runtime::Task<std::string> claim_store(const core::db::Database& db, const core::blob::BlobStore& store,
                                       std::string store_name, std::string catalogue_path) {
    const auto ours = co_await db.read([](core::db::Connection& c) { return core::repository::catalogue::catalogue_id(c); });
    if (!ours) throw core::ApiError::internal("The catalogue has no name: its migrations have not been applied");
    auto claimed = co_await read_store_claim(store);
    if (!claimed) {
        co_await write_store_claim(store, *ours);
        // Read back: of two catalogues claiming one store at once, the one whose claim is
        // not the one left standing is refused below.
        claimed = co_await read_store_claim(store);
        if (claimed == *ours) log::info(kTarget, "Claimed the store for this catalogue", {{"catalogue", *ours}});
    }
    if (claimed && *claimed == *ours) co_return *ours;
    throw StoreClaimRefused(fmt::format(
        "{} belongs to catalogue {}, and this catalogue ({}) is {}. Two catalogues on one store overwrite each "
        "other's books, so nothing was changed. Give this catalogue a store of its own (another bucket or prefix, or "
        "another local store directory), or start with the data directory of catalogue {}. A catalogue restored from "
        "its own backup keeps its name: restore it with `folioark db restore`",
        store_name, claimed ? *claimed : std::string("(none)"), catalogue_path, *ours,
        claimed ? *claimed : std::string("(none)")));
}

}  // namespace folioark::service::libraries
