/*
 * Refreshes one book: it loads the stored row, asks the providers, merges their candidates and
 * then either stores the result as a proposal or applies it. A provider that fails is logged and
 * left out, so the others still count, while database errors in the main path reach the caller.
 * Candidates are kept whole beside the reduced copies made for the merge, because public reviews
 * are saved from them after a direct update. Review saving is a follow-up step whose database
 * failures are logged and do not undo the refresh.
 */
#include "service/metadata_refresh/refresh_book.hpp"

#include "core/error/api_error.hpp"
#include "core/repository/book_metadata.hpp"
#include "core/repository/book_review.hpp"
#include "core/repository/metadata_fetch.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/text/truncate.hpp"
#include "service/metadata_refresh/field_merge.hpp"
#include "service/metadata_refresh/payload_json.hpp"
#include "service/metadata_search/book_query.hpp"
#include "service/metadata_update/metadata_update.hpp"

#include <algorithm>
#include <memory>

namespace folioark::service::metadata_refresh {

namespace {

constexpr std::string_view log_target = "folioark_api::task_impl";
constexpr std::string_view reviews_target = "folioark_api::metadata_refresh";

namespace repo = core::repository;
namespace registry = metadata::provider_registry;
using core::models::enums::MetadataProvider;

// Relies on the enum value being the index into the name table.
std::string_view provider_name(MetadataProvider provider) {
    return json_enum_texts(provider)[static_cast<std::size_t>(provider)];
}

// The 20 content fields; locks on ratings, covers, ids and reviews do not keep a refresh away.
bool content_locked(const repo::book_metadata::BookMetadataRow& r) {
    // A single unlocked field among these is enough for the refresh to go ahead.
    return r.title_locked && r.subtitle_locked && r.publisher_locked && r.published_date_locked &&
           r.description_locked && r.isbn_13_locked && r.isbn_10_locked && r.page_count_locked && r.language_locked &&
           r.series_name_locked && r.series_number_locked && r.series_total_locked && r.authors_locked &&
           r.categories_locked && r.tags_locked && r.moods_locked && r.asin_locked && r.narrator_locked &&
           r.age_rating_locked && r.content_rating_locked;
}

// Copies the fields the merge type knows. Reviews are not among them; persist_public_reviews reads
// them from the full candidate. A new merge field must be copied here too, or it stays absent for
// every provider.
FetchedMetadata for_merge(const metadata::FetchedMetadata& c) {
    FetchedMetadata m;
    m.title = c.title;
    m.subtitle = c.subtitle;
    m.publisher = c.publisher;
    m.published_date = c.published_date;
    m.description = c.description;
    m.language = c.language;
    m.isbn13 = c.isbn13;
    m.isbn10 = c.isbn10;
    m.narrator = c.narrator;
    m.series_name = c.series_name;
    m.asin = c.asin;
    m.content_rating = c.content_rating;
    m.thumbnail_url = c.thumbnail_url;
    m.goodreads_id = c.goodreads_id;
    m.hardcover_id = c.hardcover_id;
    m.hardcover_book_id = c.hardcover_book_id;
    m.google_id = c.google_id;
    m.comicvine_id = c.comicvine_id;
    m.lubimyczytac_id = c.lubimyczytac_id;
    m.ranobedb_id = c.ranobedb_id;
    m.audible_id = c.audible_id;
    m.douban_id = c.douban_id;
    m.page_count = c.page_count;
    m.series_total = c.series_total;
    m.age_rating = c.age_rating;
    m.amazon_review_count = c.amazon_review_count;
    m.goodreads_review_count = c.goodreads_review_count;
    m.hardcover_review_count = c.hardcover_review_count;
    m.audible_review_count = c.audible_review_count;
    m.douban_review_count = c.douban_review_count;
    m.series_number = c.series_number;
    m.amazon_rating = c.amazon_rating;
    m.goodreads_rating = c.goodreads_rating;
    m.hardcover_rating = c.hardcover_rating;
    m.lubimyczytac_rating = c.lubimyczytac_rating;
    m.ranobedb_rating = c.ranobedb_rating;
    m.audible_rating = c.audible_rating;
    m.douban_rating = c.douban_rating;
    m.abridged = c.abridged;
    m.authors = c.authors;
    m.categories = c.categories;
    m.moods = c.moods;
    m.tags = c.tags;
    return m;
}

// At most one member is set. Both empty means the provider answered without a match, which is not
// an error.
struct Answer {
    std::optional<metadata::FetchedMetadata> candidate;
    std::optional<std::string> error;
};

// Turns any exception into text, so that one failing provider cannot end the whole refresh. The
// arguments are references and must live until the task has finished.
runtime::Task<Answer> ask(const registry::ParserInstance& parser, const metadata::BookQuery& query,
                          const metadata::FetchMetadataRequest& request) {
    Answer answer;
    std::exception_ptr failure;
    try {
        answer.candidate = co_await registry::fetch_metadata(parser, query, request);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) answer.error = runtime::error_text(failure);
    co_return answer;
}

// Only an answer with a candidate enters the map, so an empty map later means that no provider
// gave anything, whether through failure or lack of a match.
void take(Answer answer, MetadataProvider provider, std::int64_t book_id, CandidateMap& candidates) {
    const log::Field book{"book_id", book_id};
    if (answer.error) {
        log::warn(log_target, "Provider fetch failed", {book, {"provider", provider_name(provider)}, {"error", *answer.error}});
    } else if (answer.candidate) {
        log::debug(log_target, "Got metadata from provider", {book, {"provider", provider_name(provider)}});
        candidates.insert_or_assign(provider, std::move(*answer.candidate));
    } else {
        log::debug(log_target, "No results from provider", {book, {"provider", provider_name(provider)}});
    }
}

// Every fetch of the list at once; the answers in list order.
runtime::Task<std::vector<Answer>> ask_all(const registry::ProviderRegistry& providers,
                                           const std::vector<MetadataProvider>& list, const metadata::BookQuery& query,
                                           const metadata::FetchMetadataRequest& request) {
    // The vector has its full size before any job starts and is not resized, so each job can write
    // to its own index while the others run. Shared ownership keeps it alive for every job that
    // holds it.
    auto answers = std::make_shared<std::vector<Answer>>(list.size());
    if (list.empty()) co_return std::vector<Answer>{};
    auto [done, finished] = runtime::channel<std::size_t>(list.size());
    // Every listed provider must be in the registry, because the lookup below is dereferenced
    // directly; refresh_book_from_providers filters its list for that reason.
    for (std::size_t i = 0; i < list.size(); ++i) {
        // The lambda takes everything as parameters and captures nothing. Captures would live in
        // the closure object, which ends with this loop turn while the coroutine may still be
        // running; parameters are kept in the coroutine's own frame.
        auto job = [](const registry::ParserInstance& parser, const metadata::BookQuery& q,
                      const metadata::FetchMetadataRequest& r, std::shared_ptr<std::vector<Answer>> out, std::size_t at,
                      runtime::Sender<std::size_t> signal) -> runtime::Task<void> {
            (*out)[at] = co_await ask(parser, q, r);
            // Sent after the answer is stored, so a received signal means that slot is complete.
            co_await signal.send(at);
        };
        // The query, the request and the registry outlive every job: this coroutine waits
        // for all of them below.
        auto work = job(*providers.find(list[i]), query, request, answers, i, done);
        auto spawning = runtime::spawn_here(std::move(work), "metadata provider fetch");
        co_await std::move(spawning);
    }
    { auto drop = std::move(done); }
    // Counts one signal per job in whatever order they finish. The local sender was dropped just
    // before, leaving only the jobs' copies, so the wait does not depend on a sender this
    // coroutine still holds.
    for (std::size_t n = 0; n < list.size(); ++n) {
        if (!co_await finished.receive()) break;
    }
    co_return std::move(*answers);
}

}  // namespace

// Replaces the book's stored reviews with those of the candidates, following the given provider
// order. Database failures are logged and not passed on.
runtime::Task<void> persist_public_reviews(const core::db::Database& db, std::int64_t book_id,
                                           const std::vector<MetadataProvider>& providers, const CandidateMap& candidates) {
    const log::Field book{"book_id", book_id};
    std::optional<repo::book_metadata::BookMetadataRow> row;
    std::exception_ptr failure;
    try {
        row = co_await db.read([book_id](core::db::Connection& c) { return repo::book_metadata::find_by_book_id(c, book_id); });
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        log::warn(reviews_target, "Failed to check reviews_locked, skipping", {book, {"e", runtime::error_text(failure)}});
        co_return;
    }
    // The lock is read from the database again here. A book without a metadata row counts as
    // unlocked.
    if (row && row->reviews_locked) {
        log::debug(reviews_target, "Reviews locked, skipping review persistence", {book});
        co_return;
    }
    std::vector<repo::NewBookReview> collected;
    for (const auto provider : providers) {
        const auto it = candidates.find(provider);
        if (it == candidates.end()) continue;
        for (const auto& r : it->second.book_reviews) {
            // Limits reviewer name, title and country to 512 characters and keeps an absent value
            // absent. The review body is passed on at full length.
            auto cut = [](const std::optional<std::string>& t) -> std::optional<std::string> {
                if (!t) return std::nullopt;
                return std::string(text::truncate_chars(*t, 512));
            };
            // A review's own provider name takes precedence over the name of the provider that
            // delivered it.
            collected.push_back(repo::NewBookReview{book_id, r.metadata_provider.value_or(std::string(provider_name(provider))),
                                                    cut(r.reviewer_name), cut(r.title), r.rating, r.date, r.body,
                                                    cut(r.country), r.spoiler, r.followers_count, r.text_reviews_count});
        }
    }
    // Returning before the delete keeps the stored reviews when the candidates bring none.
    if (collected.empty()) co_return;
    try {
        // Old rows go first, and a failure here ends the work, so new reviews are not added beside
        // the old ones.
        co_await db.write([book_id](core::db::Connection& c) { repo::book_review::delete_by_book_id(c, book_id); });
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        log::warn(reviews_target, "Failed to delete existing book reviews", {book, {"e", runtime::error_text(failure)}});
        co_return;
    }
    const auto count = collected.size();
    for (auto& review : collected) {
        try {
            // Each review is its own write, so one that fails does not hold back the rest.
            co_await db.write([&review](core::db::Connection& c) { repo::book_review::create(c, review); });
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            log::warn(reviews_target, "Failed to persist book review", {book, {"e", runtime::error_text(failure)}});
            // Without this reset, the next review would be reported as failed even when it was
            // stored.
            failure = nullptr;
        }
    }
    log::debug(reviews_target, "Persisted book reviews", {book, {"count", count}});
}

// Returns true when the book was left as it was: content fully locked, no candidate found, or an
// update that reported no change. Returns false when the update changed something and also
// whenever review is asked for. A missing metadata row throws not_found.
runtime::Task<bool> refresh_book_from_providers(const core::db::Database& db, const registry::ProviderRegistry& providers,
                                                const core::models::MetadataRefreshOptions& options,
                                                std::optional<std::string> task_id, std::vector<MetadataProvider> list,
                                                std::int64_t book_id, const metadata::Clock& clock) {
    const log::Field book{"book_id", book_id};
    auto row = co_await db.read([book_id](core::db::Connection& c) { return repo::book_metadata::find_by_book_id(c, book_id); });
    if (!row) throw core::ApiError::not_found("Book metadata for " + std::to_string(book_id) + " not found");
    // Checked before the authors are read or any provider is asked, so a fully locked book costs
    // one database read.
    if (content_locked(*row)) {
        log::debug(log_target, "Skipping: all metadata fields are locked", {book});
        co_return true;
    }
    const auto authors =
        co_await db.read([book_id](core::db::Connection& c) { return repo::book_metadata::find_authors(c, book_id); });
    const auto query = metadata_search::build_fetch_query(*row, authors);
    metadata::FetchMetadataRequest request;
    request.book_id = book_id;
    request.providers = list;
    request.isbn = query.isbn;
    request.title = query.title;
    request.asin = query.asin;
    // The request has room for one author, so it takes the first; the query still carries them
    // all.
    if (!query.authors.empty()) request.author = query.authors.front();

    std::vector<MetadataProvider> together;
    std::vector<MetadataProvider> alone;
    for (const auto p : list) {
        // Dropping unregistered providers here is what allows the later lookups to be
        // dereferenced. For a list of Google, GoodReads, Google the outcome is together = Google
        // and alone = GoodReads.
        if (!providers.find(p)) continue;
        // A provider the list names again is asked once.
        if (std::find(together.begin(), together.end(), p) != together.end() ||
            std::find(alone.begin(), alone.end(), p) != alone.end()) {
            continue;
        }
        // Goodreads refuses bursts: it is asked on its own, after the others, with a pause.
        (p == MetadataProvider::GoodReads ? alone : together).push_back(p);
    }
    CandidateMap candidates;
    auto asking_all = ask_all(providers, together, query, request);
    auto answers = co_await std::move(asking_all);
    // Answers come back in the order of the list that was asked, so the same index names the
    // provider.
    for (std::size_t i = 0; i < together.size(); ++i) take(std::move(answers[i]), together[i], book_id, candidates);
    for (const auto p : alone) {
        auto asking = ask(*providers.find(p), query, request);
        auto answer = co_await std::move(asking);
        take(std::move(answer), p, book_id, candidates);
        // The pause follows the request, so it also spaces this book from the next one when books
        // are refreshed one after another.
        co_await clock.sleep(std::chrono::milliseconds(500));
    }
    if (candidates.empty()) {
        log::debug(log_target, "No metadata found from any provider", {book});
        co_return true;
    }

    std::map<MetadataProvider, FetchedMetadata> merge_input;
    for (const auto& [p, c] : candidates) merge_input.emplace(p, for_merge(c));
    // The merge gets the original list, not the order of asking: GoodReads listed first still has
    // first say although it is asked last. The context points to the options and must not outlive
    // them.
    MergeContext context{list, &options, default_order_only(&options)};
    auto payload = merge_fetched_metadata(merge_input, context);

    // In review mode the book itself is not changed and no reviews are saved. A proposal belongs
    // to a task, so without a task id the merged payload is dropped.
    if (options.review_before_apply) {
        if (!task_id) co_return false;
        auto text = payload_json(payload);
        co_await db.write([&](core::db::Connection& c) { repo::metadata_proposal::create(c, *task_id, book_id, text); });
        co_return false;
    }
    // The values are positional: merge_categories fills the first three options and replace_mode
    // the fourth.
    service::metadata_update::MetadataUpdateOptions apply{options.merge_categories, options.merge_categories,
                                                          options.merge_categories, options.replace_mode};
    auto applying = service::metadata_update::apply_update(db, book_id, std::move(payload), repo::MetadataClearFlags{}, apply);
    const auto [id, updated] = co_await std::move(applying);
    (void)id;
    // Runs after the update has gone through, so an update that throws leaves the stored reviews
    // untouched. It runs even when the update changed nothing, and its outcome does not affect the
    // returned value.
    auto persisting = persist_public_reviews(db, book_id, list, candidates);
    co_await std::move(persisting);
    co_return !updated;
}

}  // namespace folioark::service::metadata_refresh
