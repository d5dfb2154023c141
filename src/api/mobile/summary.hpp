#pragma once
// What every mobile book list shares: the caller's view of the catalogue, the book summary
// record and the paging rules.

#include "api/app/route.hpp"
#include "api/mobile/records.hpp"
#include "core/db/connection.hpp"
#include "core/query/mobile_catalog.hpp"
#include "core/repository/book.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace folioark::api::mobile {

using core::query::mobile_catalog::Visibility;
using core::repository::book::BookRow;

// The caller's libraries (every one for administrators) and content restrictions.
Visibility visibility_of(core::db::Connection& conn, const Caller& caller);

// A series number as plain decimal text: shortest round trip, no exponent, no ".0" (3, 2.5,
// 0.0000001).
std::string series_number_text(double value);

MobileBookSummaryDto build_book_summary(core::db::Connection& conn, std::int64_t user_id, const BookRow& book);
std::vector<MobileBookSummaryDto> build_book_summaries(core::db::Connection& conn, std::int64_t user_id,
                                                       std::span<const BookRow> books);

// The page index (missing or negative reads as 0) and the size (default, or clamped to 1..50).
struct MobilePaging {
    std::int64_t page = 0;
    std::int64_t size = 20;
    // page x size, held to the 64-bit range (a page that far out is simply empty).
    std::int64_t offset() const;
};
MobilePaging mobile_paging(std::optional<std::int64_t> page, std::optional<std::int64_t> size,
                           std::int64_t default_size);
// A bare-list limit: 10 by default, else clamped to 1..50.
std::int64_t effective_limit(std::optional<std::int64_t> limit);

}  // namespace folioark::api::mobile
