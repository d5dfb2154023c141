/*
 * Works out what a caller may see, turns book rows into summary records and normalizes paging
 * input. A summary is gathered per book from several lookups on the same connection, and a list is
 * that work repeated in row order. The paging helpers bring page and size into range first, and
 * offset() relies on that.
 */
#include "api/mobile/summary.hpp"

#include "core/query/content_restrictions.hpp"
#include "core/repository/author.hpp"
#include "core/repository/book_metadata.hpp"
#include "core/repository/user_book_progress.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace folioark::api::mobile {

namespace repo = core::repository;

Visibility visibility_of(core::db::Connection& conn, const Caller& caller) {
    Visibility v;
    // For an administrator the member keeps its default, which stands for every library. The
    // restrictions below are loaded for both kinds of caller.
    if (!caller.is_admin) v.libraries = caller.library_ids;
    v.restrictions = core::query::content_restriction::restriction_conditions(conn, caller.user_id);
    return v;
}

std::string series_number_text(double value) {
    // Infinity and NaN have no decimal form, and to_chars would write them as words, so they give
    // empty text.
    if (!std::isfinite(value)) return {};
    // The fixed form of to_chars without a precision is the shortest that reads back exactly.
    std::array<char, 400> buffer{};
    // The fixed form can be long: the smallest double, 5e-324, takes 326 characters, which the 400
    // here hold. to_chars writes no terminating zero, so the text is cut at end.
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
    if (ec != std::errc{}) return {};
    return std::string(buffer.data(), end);
}

// Makes four lookups for each book, so a list of 50 books costs 200. A book without metadata or
// without progress still gets a summary, with those fields left at their defaults.
MobileBookSummaryDto build_book_summary(core::db::Connection& conn, std::int64_t user_id, const BookRow& book) {
    const auto metadata = repo::book_metadata::find_by_book_id(conn, book.id);
    const auto authors = repo::author::find_by_book(conn, book.id);
    const auto progress = repo::user_book_progress::find(conn, user_id, book.id);
    MobileBookSummaryDto dto;
    dto.file_type = core::query::mobile_catalog::primary_file_type(conn, book.id);
    dto.id = book.id;
    if (metadata) {
        dto.title = metadata->title;
        dto.subtitle = metadata->subtitle;
        dto.series_name = metadata->series_name;
        if (metadata->series_number) dto.series_number = series_number_text(*metadata->series_number);
    }
    // Authors without a name are skipped, so the list can be shorter than the book's author rows.
    for (const auto& author : authors)
        if (author.name) dto.authors.push_back(*author.name);
    dto.cover_hash = book.book_cover_hash;
    dto.library_id = book.library_id;
    dto.added_on = book.added_on;
    if (progress) {
        dto.read_status = progress->read_status;
        dto.personal_rating = progress->personal_rating;
    }
    return dto;
}

std::vector<MobileBookSummaryDto> build_book_summaries(core::db::Connection& conn, std::int64_t user_id,
                                                       std::span<const BookRow> books) {
    std::vector<MobileBookSummaryDto> out;
    out.reserve(books.size());
    for (const auto& book : books) out.push_back(build_book_summary(conn, user_id, book));
    return out;
}

std::int64_t MobilePaging::offset() const {
    // Dividing first finds the overflow before it happens. This needs a size of at least 1 and a
    // page of 0 or more, as mobile_paging gives for a given size.
    if (page > std::numeric_limits<std::int64_t>::max() / size) return std::numeric_limits<std::int64_t>::max();
    return page * size;
}

MobilePaging mobile_paging(std::optional<std::int64_t> page, std::optional<std::int64_t> size,
                           std::int64_t default_size) {
    MobilePaging p;
    p.page = page && *page > 0 ? *page : 0;
    // A size of 0 becomes 1 and 200 becomes 50, but default_size is taken unclamped, so the caller
    // must pass a positive one.
    p.size = size ? std::clamp<std::int64_t>(*size, 1, 50) : default_size;
    return p;
}

std::int64_t effective_limit(std::optional<std::int64_t> limit) {
    return limit ? std::clamp<std::int64_t>(*limit, 1, 50) : 10;
}

}  // namespace folioark::api::mobile
