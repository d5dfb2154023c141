/*
 * Links the login limiter's memory of networks to stored rows: at the start rows are loaded into
 * the limiter, and later its callback turns each record into a background write. Account tags are
 * stored as hex and network digests as signed integers; both conversions must reverse exactly, or
 * a restored network would match no sign-in.
 */
#include "service/auth/known_networks.hpp"

#include "core/error/error_text.hpp"
#include "core/repository/login_known_network.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/log/log.hpp"

#include <bit>
#include <chrono>

namespace folioark::service::auth {
namespace {

namespace known_rows = core::repository::login_known_network;

std::int64_t epoch_seconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The length is checked before the copy, so a text of another size is refused instead of
// overrunning the tag.
std::optional<LoginLimiter::AccountTag> tag_of(const std::string& hex) {
    const auto bytes = crypto::from_hex(hex);
    LoginLimiter::AccountTag tag{};
    if (!bytes || bytes->size() != tag.size()) return std::nullopt;
    std::copy(bytes->begin(), bytes->end(), tag.begin());
    return tag;
}

// Runs detached from its caller, so it owns its database handle and row, and handles a failure
// itself.
runtime::Task<void> write_known(db::Database db, known_rows::KnownNetworkRow row) {
    auto writing = db.record([row = std::move(row)](db::Connection& c) { known_rows::remember(c, row, LOGIN_KNOWN_NETWORKS); });
    if (const auto failure = co_await runtime::failure_of(std::move(writing)))
        log::warn(AUTH_LOG_TARGET, "Failed to keep a network an account signs in from",
                  {{"error", core::error_text(failure)}});
}

}  // namespace

runtime::Task<void> restore_known_networks(const db::Database& db, LoginLimiter& limiter) {
    const std::int64_t since = epoch_seconds(std::chrono::system_clock::now() - LOGIN_KNOWN_NETWORK_LIFE);
    std::vector<known_rows::KnownNetworkRow> rows;
    try {
        // If this or the read fails, the loop below is never reached.
        co_await db.write([since](db::Connection& c) { known_rows::forget_before(c, since); });
        // Every account's latest few: bounded as the limiter's own memory is.
        const std::size_t limit = LOGIN_WINDOWS_MAX * LOGIN_KNOWN_NETWORKS;
        rows = co_await db.read([since, limit](db::Connection& c) { return known_rows::since(c, since, limit); });
    } catch (const std::exception& e) {
        log::warn(AUTH_LOG_TARGET, "Failed to read the networks accounts sign in from", {{"error", std::string(e.what())}});
        co_return;
    }
    for (const auto& row : rows) {
        const auto tag = tag_of(row.account);
        if (!tag) continue;
        // The cast keeps the bits: a digest with all bits set is stored as -1 and comes back
        // whole. `remember_known` does not call the `on_remembered` function, so loading writes
        // nothing back.
        limiter.remember_known({row.kind, *tag, std::bit_cast<std::uint64_t>(row.network),
                                std::chrono::system_clock::time_point(std::chrono::seconds(row.passed_at))});
    }
}

void keep_known_networks(const db::Database& db, LoginLimiter& limiter, const runtime::Executor& executor) {
    // The write may run after the callback has returned, so the row gets its own strings and the
    // lambda its own copies of `db` and `executor`.
    limiter.on_remembered([db, executor](const LoginLimiter::KnownNetworkRecord& record) {
        known_rows::KnownNetworkRow row{std::string(record.kind), crypto::to_hex(std::string_view(record.account.data(), record.account.size())),
                                  std::bit_cast<std::int64_t>(record.network), epoch_seconds(record.passed)};
        runtime::spawn(executor, write_known(db, std::move(row)), "known network");
    });
}

}  // namespace folioark::service::auth
