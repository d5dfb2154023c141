/*
 * Keeps a short, recent history of login networks per kind and account: a write upserts one pass
 * and then trims that account's rows, and two further functions expire old rows and read the
 * recent ones back.
 */
#include "core/repository/login_known_network.hpp"

namespace folioark::core::repository::login_known_network {

void remember(db::Connection& writer, const KnownNetworkRow& row, std::size_t per_account) {
    // Passes may arrive out of order: with 200 stored, an incoming 150 leaves 200.
    writer.execute(
        "INSERT INTO login_known_network (kind, account, network, passed_at) VALUES (?, ?, ?, ?) "
        "ON CONFLICT (kind, account, network) DO UPDATE SET passed_at = MAX(passed_at, excluded.passed_at)",
        row.kind, row.account, row.network, row.passed_at);
    // Runs after the upsert so that the new row competes for a place: with `per_account` 2 and
    // passes at 10, 20 and 30, the one at 10 goes.
    writer.execute(
        "DELETE FROM login_known_network WHERE kind = ? AND account = ? AND network NOT IN ("
        "SELECT network FROM login_known_network WHERE kind = ? AND account = ? ORDER BY passed_at DESC LIMIT ?)",
        row.kind, row.account, row.kind, row.account, static_cast<std::int64_t>(per_account));
}

std::uint64_t forget_before(db::Connection& writer, std::int64_t before) {
    return writer.execute("DELETE FROM login_known_network WHERE passed_at < ?", before);
}

std::vector<KnownNetworkRow> since(db::Connection& c, std::int64_t since, std::size_t limit) {
    std::vector<KnownNetworkRow> out;
    // The inner query picks the newest rows and the outer one turns them round. Passes at 1, 2 and
    // 3 with limit 2 give 2, 3, where one ascending query with a limit would give 1, 2.
    auto st = c.prepare(
        "SELECT kind, account, network, passed_at FROM (SELECT kind, account, network, passed_at FROM "
        "login_known_network WHERE passed_at >= ? ORDER BY passed_at DESC LIMIT ?) ORDER BY passed_at");
    db::bind_value(*st, 1, since);
    db::bind_value(*st, 2, static_cast<std::int64_t>(limit));
    while (st->step()) {
        const auto& r = st->row();
        out.push_back({r.get<std::string>(0), r.get<std::string>(1), r.get<std::int64_t>(2), r.get<std::int64_t>(3)});
    }
    return out;
}

}  // namespace folioark::core::repository::login_known_network
