#pragma once
// The query records of the calendar statistics: decimal 32-bit integers, a missing required
// or repeated parameter refused with 400 before the handler runs; other parameters ignored.

#include "platform/json/shape.hpp"

#include <array>

#include <cstdint>
#include <optional>

namespace folioark::api::statistics {

struct YearQuery {
    std::int32_t year = 0;
    static constexpr auto json_record() {
        return json::record("YearQuery", json::required("year", &YearQuery::year));
    }
};

// An ISO week of an ISO week-numbering year; the week is not range-tested.
struct YearWeekQuery {
    std::int32_t year = 0;
    std::int32_t week = 0;
    static constexpr auto json_record() {
        using S = YearWeekQuery;
        return json::record("YearWeekQuery", json::required("year", &S::year), json::required("week", &S::week));
    }
};

// The month is not range-tested: 13 simply matches nothing.
struct YearMonthQuery {
    std::int32_t year = 0;
    std::int32_t month = 0;
    static constexpr auto json_record() {
        using S = YearMonthQuery;
        return json::record("YearMonthQuery", json::required("year", &S::year), json::required("month", &S::month));
    }
};

struct OptionalYearMonthQuery {
    std::optional<std::int32_t> year;
    std::optional<std::int32_t> month;
    static constexpr auto json_record() {
        using S = OptionalYearMonthQuery;
        return json::record("OptionalYearMonthQuery", json::optional("year", &S::year),
                            json::optional("month", &S::month));
    }
};

// The keys the top-items handler reads beside the scope's: its form, for the reference.
struct TopItemsQuery {
    static constexpr std::array<json::ShapeMember, 2> json_shape() {
        return {{{"type", json::Presence::required, R"("tags"|"moods"|"authors"|"categories"|"series"|"publishers")"},
                 {"limit", json::Presence::optional, "integer"}}};
    }
};

}  // namespace folioark::api::statistics
