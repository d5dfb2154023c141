/*
 * Reads the reading states stored in kobo_reading_state, for one user per call, and writes
 * nothing: every statement is scoped by user_id, so one user's rows never reach another.
 */
#include "core/repository/kobo_reading_state.hpp"

#include "core/repository/placeholders.hpp"
#include "core/repository/row_fields.hpp"

namespace folioark::core::repository {

KoboReadingStateRow KoboReadingStateRow::from_row(const db::Row& r) { return fields::decode_strict<KoboReadingStateRow>(r); }

std::optional<KoboReadingStateRow> kobo_reading_state::find(db::Connection& c, std::int64_t user_id,
                                                            std::string_view entitlement_id) {
    return c.fetch_optional<KoboReadingStateRow>(
        "SELECT * FROM kobo_reading_state WHERE user_id = ? AND entitlement_id = ?", user_id, entitlement_id);
}

// An entitlement with no stored row is simply missing from the result, so match rows by their
// entitlement_id, not by position.
std::vector<KoboReadingStateRow> kobo_reading_state::find_for_entitlements(db::Connection& c, std::int64_t user_id,
                                                                          std::span<const std::string> entitlement_ids) {
    std::vector<KoboReadingStateRow> out;
    if (entitlement_ids.empty()) return out;
    auto st = c.prepare(expand_placeholders(
        "SELECT * FROM kobo_reading_state WHERE user_id = ? AND entitlement_id IN ({placeholders})", entitlement_ids.size()));
    st->bind_integer(1, user_id);
    // The user id holds placeholder 1, so three entitlement ids bind at 2, 3 and 4.
    int i = 2;
    for (const auto& id : entitlement_ids) st->bind_text(i++, id);
    while (st->step()) out.push_back(KoboReadingStateRow::from_row(st->row()));
    return out;
}

std::int64_t kobo_reading_state::count_foreign(db::Connection& c, std::int64_t user_id) {
    // GLOB finds any character that is not a digit: '1234' is not counted, 'ab-12' is. The empty
    // id needs its own test because the pattern must match at least one character.
    return c.fetch_one<std::int64_t>(
        "SELECT COUNT(*) FROM kobo_reading_state WHERE user_id = ? AND (entitlement_id = '' OR entitlement_id GLOB "
        "'*[^0-9]*')",
        user_id);
}

}  // namespace folioark::core::repository
