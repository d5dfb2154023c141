#include "core/blob/deletion_round.hpp"

#include "core/error/error_text.hpp"
#include "platform/log/log.hpp"

namespace folioark::core::blob {

namespace {

constexpr std::string_view kDeletionRoundTarget = "folioark_api::storage";

// The store's state of the moment rather than the key's: any removal sent now would most likely
// meet the same fault, after retries of its own.
bool ends_round(StorageFault fault) noexcept {
    switch (fault) {
        case StorageFault::Unreachable:
        case StorageFault::TimedOut:
        case StorageFault::Busy:
        case StorageFault::Throttled:
        case StorageFault::Failed:
        // Every further request would be refused the same way, whatever its key.
        case StorageFault::ClockSkew:
        case StorageFault::NoBucket:
        case StorageFault::Credentials:
        case StorageFault::ReadOnly:
            return true;
        case StorageFault::Unknown:
        case StorageFault::Refused:
        case StorageFault::TooLarge:
        case StorageFault::Corrupted:
        case StorageFault::Mismatch:
        case StorageFault::NotAsRecorded:
        case StorageFault::Unclaimed:
        case StorageFault::Rejected:
        case StorageFault::NoPermission:
            return false;
    }
    return false;
}

}  // namespace

DeletionRound::DeletionRound(const BlobStore& store) : store_(store) {
    if (store.operation_timeout.count() > 0) deadline_ = std::chrono::steady_clock::now() + store.operation_timeout;
}

Task<Removal> DeletionRound::remove(std::string key) {
    if (!stopped_ && deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
        stopped_ = true;
        log::warn(kDeletionRoundTarget,
                  "Store deletions of this request reached the operation time limit; the rest is left for the orphan "
                  "collection",
                  {{"limit_ms", static_cast<std::int64_t>(store_.operation_timeout.count())}});
    }
    if (stopped_) {
        ++skipped_;
        co_return Removal{false, false, {}};
    }
    std::exception_ptr failure;
    try {
        co_await store_.delete_if_exists(key);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return Removal{true, true, {}};
    StorageFault fault = StorageFault::Unknown;
    try {
        std::rethrow_exception(failure);
    } catch (const ApiError& e) {
        if (e.kind() == ApiErrorKind::Storage) fault = e.storage_fault();
        // Refused for its caller's share or a full queue: every removal after it would be too.
        if (is_store_refusal(e)) fault = StorageFault::Busy;
    } catch (...) {
    }
    std::string error = error_text(failure);
    if (ends_round(fault)) {
        stopped_ = true;
        log::warn(kDeletionRoundTarget,
                  "Store deletions of this request stopped at a store failure; the rest is left for the orphan collection",
                  {{"key", key}, {"fault", std::string(storage_fault_word(fault))}, {"error", error}});
    }
    co_return Removal{false, true, std::move(error)};
}

}  // namespace folioark::core::blob
