#pragma once
// Public reader reviews of a book, taken from the candidates of the store and catalogue
// providers (Amazon, Goodreads, Douban): the settings that allow them, the fetch that asks
// the chosen providers in turn, and the stored list that a fetch replaces as a whole.

#include "config/app_config.hpp"
#include "core/db/database.hpp"
#include "core/models/review_settings.hpp"
#include "core/repository/book_review.hpp"
#include "metadata/clock.hpp"
#include "metadata/fetched_metadata.hpp"
#include "platform/runtime/runtime.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace folioark::service::book_reviews {

using core::models::PublicReviewSettings;
using metadata::FetchedReview;
using metadata::MetadataProvider;

inline constexpr std::string_view log_target = "folioark_api::book_reviews";
inline constexpr std::size_t max_short_text_chars = 512;

// What a fetch came to.
struct Disabled {};
struct NoProvidersEnabled {};
struct Fetched {
    std::vector<FetchedReview> reviews;
};
using ReviewFetchOutcome = std::variant<Disabled, NoProvidersEnabled, Fetched>;

// The stored settings, or the defaults (with a warning when the row cannot be read or does
// not read as settings). Never fails.
runtime::Task<PublicReviewSettings> load_settings(const core::db::Database& db);

// The enabled entries with a maximum above 0 that name a review provider exactly, in order,
// repeats kept.
std::vector<std::pair<MetadataProvider, std::uint64_t>> chosen_providers(const PublicReviewSettings& settings);

// Asks each chosen provider, one after another, for its best candidate of the book and keeps
// its first `maximum` reviews, each marked with the provider's name when it carries none.
// A provider that fails or finds nothing is logged and skipped. Throws ApiError NotFound
// "Book metadata not found: {}" for a book without a metadata row.
runtime::Task<ReviewFetchOutcome> fetch_reviews(const core::db::Database& db, const config::MetadataConfig& config,
                                                std::int64_t book_id, const PublicReviewSettings& settings,
                                                const metadata::Clock& clock = metadata::system_clock());

// Replaces every stored review of the book with `reviews`, in one transaction: a failure
// leaves the old list in place. Reviewer name, title and country are cut to 512 characters.
runtime::Task<void> store_reviews(const core::db::Database& db, std::int64_t book_id, std::vector<FetchedReview> reviews);

// Newest date text first, then the higher id; undated reviews last.
runtime::Task<std::vector<core::repository::BookReviewRow>> list_reviews(const core::db::Database& db, std::int64_t book_id);

// The book's reviews lock; a book without a metadata row is not locked.
runtime::Task<bool> reviews_locked(const core::db::Database& db, std::int64_t book_id);

}  // namespace folioark::service::book_reviews
