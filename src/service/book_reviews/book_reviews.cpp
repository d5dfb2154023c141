/*
 * Gathers reader reviews from the providers named in the settings and keeps one stored list per
 * book. fetch_reviews filters the settings through chosen_providers, reads the book's row and
 * authors, builds one query and one registry from them, then awaits the providers one after
 * another and appends their reviews in settings order. It writes nothing: its Fetched list has to
 * be handed to store_reviews. Neither of the two looks at the book's lock, so a caller that must
 * respect it asks reviews_locked first.
 */
#include "service/book_reviews/book_reviews.hpp"

#include "core/error/api_error.hpp"
#include "core/repository/app_settings.hpp"
#include "core/repository/book_metadata.hpp"
#include "metadata/registry/provider_registry.hpp"
#include "metadata/settings.hpp"
#include "platform/log/log.hpp"
#include "platform/text/truncate.hpp"

#include <fmt/format.h>

namespace folioark::service::book_reviews {

namespace repo = core::repository;
using core::ApiError;

namespace {

// Looked up in the "general" group by load_settings, whose warning text spells the name out again,
// so a rename has to touch both.
constexpr std::string_view settings_name = "metadata_public_reviews_settings";

// The match is case-sensitive: "GoodReads" is found, "Goodreads" gives nullopt and
// chosen_providers drops the entry. A further review provider needs a case here, in display_name
// and in setting_of.
std::optional<MetadataProvider> review_provider(std::string_view name) {
    if (name == "Amazon") return MetadataProvider::Amazon;
    if (name == "GoodReads") return MetadataProvider::GoodReads;
    if (name == "Douban") return MetadataProvider::Douban;
    return std::nullopt;
}

// The reverse of review_provider. The text goes into the logs and, through fetch_reviews, into
// reviews that name no provider, so changing it makes new rows differ from stored ones.
std::string_view display_name(MetadataProvider provider) {
    switch (provider) {
        case MetadataProvider::Amazon: return "Amazon";
        case MetadataProvider::GoodReads: return "GoodReads";
        case MetadataProvider::Douban: return "Douban";
        default: return "Unknown";
    }
}

// Returns a reference into the caller's settings, so that fetch_reviews can assign through it.
// Amazon is the default branch: a provider without its own case would switch Amazon on instead.
metadata::ProviderSetting& setting_of(metadata::MetadataProviderSettings& settings, MetadataProvider provider) {
    switch (provider) {
        case MetadataProvider::GoodReads: return settings.good_reads;
        case MetadataProvider::Douban: return settings.douban;
        default: return settings.amazon;
    }
}

// The book as the providers see it: its authors in the given order, title, the ISBN-13 or
// else the ISBN-10, the ASIN and the providers' own ids.
metadata::BookQuery query_of(const repo::book_metadata::BookMetadataRow& row, const std::vector<repo::author::AuthorRow>& authors) {
    metadata::BookQuery q;
    for (const auto& a : authors) {
        // Authors without a name are skipped, so the query can hold fewer authors than the book
        // has rows, or none.
        if (a.name) q.authors.push_back(*a.name);
    }
    q.title = row.title;
    q.isbn = row.isbn_13 ? row.isbn_13 : row.isbn_10;
    q.asin = row.asin;
    q.goodreads_id = row.goodreads_id;
    q.hardcover_id = row.hardcover_id;
    q.google_id = row.google_id;
    q.comicvine_id = row.comicvine_id;
    q.lubimyczytac_id = row.lubimyczytac_id;
    q.ranobedb_id = row.ranobedb_id;
    q.audible_id = row.audible_id;
    return q;
}

// An absent text stays absent instead of becoming an empty string.
std::optional<std::string> cut(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string(text::truncate_chars(*text, max_short_text_chars));
}

}  // namespace

runtime::Task<PublicReviewSettings> load_settings(const core::db::Database& db) {
    std::optional<std::string> stored;
    std::optional<std::string> failure;
    try {
        stored = co_await db.read([](core::db::Connection& c) { return repo::app_settings::get(c, "general", settings_name); });
    } catch (const std::exception& e) {
        // Only a failed read ends in the defaults here; a read that succeeds, with or without a
        // value, is left to from_stored.
        failure = e.what();
    }
    if (failure) {
        log::warn(log_target, "Could not read metadata_public_reviews_settings; using defaults", {{"error", *failure}});
        co_return PublicReviewSettings{};
    }
    co_return PublicReviewSettings::from_stored(stored);
}

std::vector<std::pair<MetadataProvider, std::uint64_t>> chosen_providers(const PublicReviewSettings& settings) {
    std::vector<std::pair<MetadataProvider, std::uint64_t>> chosen;
    for (const auto& entry : settings.providers) {
        // Enabled Amazon with 5, disabled GoodReads with 10 and enabled Douban with 0 leave just
        // (Amazon, 5).
        if (!entry.enabled || entry.max_reviews == 0) continue;
        if (const auto provider = review_provider(entry.provider)) chosen.emplace_back(*provider, entry.max_reviews);
    }
    return chosen;
}

runtime::Task<ReviewFetchOutcome> fetch_reviews(const core::db::Database& db, const config::MetadataConfig& config,
                                                std::int64_t book_id, const PublicReviewSettings& settings,
                                                const metadata::Clock& clock) {
    // Both early results come before the database is read, so a switched-off fetch returns
    // Disabled even for a book that has no metadata row.
    if (!settings.download_enabled) co_return Disabled{};
    const auto chosen = chosen_providers(settings);
    if (chosen.empty()) co_return NoProvidersEnabled{};

    struct Book {
        std::optional<repo::book_metadata::BookMetadataRow> row;
        std::vector<repo::author::AuthorRow> authors;
        std::optional<std::string> provider_settings;
    };
    // The row, the authors and the provider settings come from a single read. Without a row the
    // lambda returns early, and the not-found error is thrown after the await.
    auto book = co_await db.read([book_id](core::db::Connection& c) {
        Book b;
        b.row = repo::book_metadata::find_by_book_id(c, book_id);
        if (!b.row) return b;
        b.authors = repo::book_metadata::find_authors(c, book_id);
        // An unreadable provider settings row counts as none.
        try {
            b.provider_settings = repo::app_settings::get(c, "general", metadata::metadata_provider_settings_name);
        } catch (const std::exception&) {
        }
        return b;
    });
    if (!book.row) throw ApiError::not_found(fmt::format("Book metadata not found: {}", book_id));

    const auto query = query_of(*book.row, book.authors);
    metadata::FetchMetadataRequest request;
    request.book_id = book_id;
    for (const auto& [provider, maximum] : chosen) request.providers.push_back(provider);
    request.isbn = query.isbn;
    request.title = query.title;
    request.asin = query.asin;
    // The request has room for one author and takes the first named one, while the query carries
    // them all.
    if (!query.authors.empty()) request.author = query.authors.front();

    // A provider switched off for metadata search still serves reviews; the stored settings
    // stay as they are.
    auto provider_settings = metadata::MetadataProviderSettings::parse(book.provider_settings);
    // Has to run before build_providers, which is given these settings. Only the local parsed copy
    // changes.
    for (const auto& [provider, maximum] : chosen) setting_of(provider_settings, provider).enabled = true;
    const auto registry = metadata::provider_registry::build_providers(config, provider_settings, clock);

    std::vector<FetchedReview> collected;
    for (const auto& [provider, maximum] : chosen) {
        const std::string name(display_name(provider));
        const auto* parser = registry.find(provider);
        if (!parser) {
            log::warn(log_target, "No parser registered for review provider",
                      {{"book_id", std::to_string(book_id)}, {"provider", name}});
            continue;
        }
        std::optional<metadata::FetchedMetadata> candidate;
        // Declared inside the loop, so one provider's failure cannot carry over to the next.
        std::optional<std::string> failure;
        try {
            candidate = co_await metadata::provider_registry::fetch_metadata(*parser, query, request);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) {
            log::warn(log_target, "Review provider fetch failed",
                      {{"book_id", std::to_string(book_id)}, {"provider", name}, {"error", *failure}});
            continue;
        }
        if (!candidate) {
            log::info(log_target, "Review provider found no match for book",
                      {{"book_id", std::to_string(book_id)}, {"provider", name}});
            continue;
        }
        auto& reviews = candidate->book_reviews;
        // Counted before the cut, so the log shows both numbers: 30 reviews with a maximum of 10
        // give found 30, kept 10.
        const auto found = reviews.size();
        // The size check matters: resize alone would pad a shorter list with empty reviews up to
        // the maximum.
        if (reviews.size() > maximum) reviews.resize(static_cast<std::size_t>(maximum));
        for (auto& r : reviews) {
            if (!r.metadata_provider) r.metadata_provider = name;
        }
        log::info(log_target, "Fetched reviews",
                  {{"book_id", std::to_string(book_id)},
                   {"provider", name},
                   {"found", std::to_string(found)},
                   {"kept", std::to_string(reviews.size())}});
        // A provider listed twice, with 5 and 3, is asked twice and can add up to 8 reviews, the
        // same ones among them.
        collected.insert(collected.end(), std::make_move_iterator(reviews.begin()), std::make_move_iterator(reviews.end()));
    }
    co_return Fetched{std::move(collected)};
}

runtime::Task<void> store_reviews(const core::db::Database& db, std::int64_t book_id, std::vector<FetchedReview> reviews) {
    // Capturing `reviews` by reference holds because the parameter lives in this coroutine's frame
    // until the transaction has been awaited.
    co_await db.transaction([book_id, &reviews](core::db::Connection& c) {
        // Runs before the inserts, or it would remove the new rows too. An empty `reviews`
        // therefore just clears the book's list.
        repo::book_review::delete_by_book_id(c, book_id);
        for (const auto& r : reviews) {
            repo::NewBookReview row;
            row.book_id = book_id;
            // Lists from fetch_reviews already name a provider in each review; the fallback serves
            // lists built elsewhere.
            row.metadata_provider = r.metadata_provider.value_or("Unknown");
            row.reviewer_name = cut(r.reviewer_name);
            row.title = cut(r.title);
            row.rating = r.rating;
            row.date = r.date;
            // The body is stored at full length, unlike the short texts passed through cut.
            row.body = r.body;
            row.country = cut(r.country);
            row.spoiler = r.spoiler.value_or(false);
            row.followers_count = r.followers_count;
            row.text_reviews_count = r.text_reviews_count;
            (void)repo::book_review::create(c, row);
        }
    });
}

runtime::Task<std::vector<repo::BookReviewRow>> list_reviews(const core::db::Database& db, std::int64_t book_id) {
    co_return co_await db.read([book_id](core::db::Connection& c) { return repo::book_review::find_for_book(c, book_id); });
}

runtime::Task<bool> reviews_locked(const core::db::Database& db, std::int64_t book_id) {
    co_return co_await db.read([book_id](core::db::Connection& c) {
        const auto row = repo::book_metadata::find_by_book_id(c, book_id);
        // The row is tested first, so a missing one gives false and is never dereferenced.
        return row && row->reviews_locked;
    });
}

}  // namespace folioark::service::book_reviews
