/*
 * Finds similar books for every book that is not deleted and stores each list as a JSON array in
 * the book's row. Texts and names are hashed into weighted vectors scaled to length one, so the
 * dot product of two vectors is their cosine similarity. The index turns these vectors into one
 * list of books per feature, and blocks of rows are then scored against it on several threads. The
 * driver at the end loads the data, builds vectors and index once, then computes and commits block
 * by block, so blocks stored before a cancellation or failure remain.
 */
#include "service/tasks/recommendations.hpp"

#include "core/error/api_error.hpp"
#include "platform/crypto/siphash.hpp"
#include "platform/log/log.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cmath>
#include <unordered_map>

namespace folioark::service::tasks {

namespace {

constexpr std::string_view kRecommendationsTarget = "folioark_core::service::tasks";
// Applies to each call of add_text_features, so a title and a description have separate limits.
constexpr std::size_t kMaxWords = 20;
// Books whose lists one pass computes (and one transaction stores).
constexpr std::size_t kBlockBooks = 1024;

// Hashes the key to one slot of the vector and adds the weight there. A repeated key adds up, and
// different keys that land in the same slot become one feature.
void add_feature(FeatureVector& vector, const std::string& key, double weight) {
    std::string bytes = key;
    // This byte is part of the hashed input, so dropping it would move features to other slots and
    // change which of them collide.
    bytes.push_back(static_cast<char>(0xFF));
    vector[crypto::siphash13(bytes) % BOOK_FEATURE_DIMENSIONS] += weight;
}

// The index is a position in the corpus, not a book id; similar_books translates it at the end.
struct Candidate {
    double score;
    std::size_t index;
};

// Keeps the best kMaxSimilarBooks by score, highest first; candidates arrive in list order,
// so an equal score never displaces an earlier one.
void offer(std::vector<Candidate>& top, double score, std::size_t index) {
    if (top.size() == kMaxSimilarBooks && !(score > top.back().score)) return;
    // Finds the first entry with a lower score. Offering 0.7 to 0.9, 0.7, 0.4 places it between
    // the old 0.7 and the 0.4.
    auto pos = std::upper_bound(top.begin(), top.end(), score,
                                [](double s, const Candidate& c) { return s > c.score; });
    top.insert(pos, Candidate{score, index});
    // The insertion may leave one entry too many, and the last one is the weakest.
    if (top.size() > kMaxSimilarBooks) top.pop_back();
}

}  // namespace

// Lowers the text, turns punctuation into spaces and adds one feature per long enough word. With
// the prefix "title", "The Dragon's Egg!" becomes "the dragon s egg " and yields just
// "title_dragon".
void add_text_features(FeatureVector& vector, std::string_view prefix, std::string_view text, double weight) {
    const std::string lowered = text::to_lower(text);
    std::string cleaned;
    cleaned.reserve(lowered.size());
    std::size_t i = 0;
    while (i < lowered.size()) {
        const std::size_t start = i;
        // Moves i past the character, so start and i enclose its bytes; a negative result marks
        // malformed bytes.
        const int cp = text::next_code_point(lowered, i);
        if (cp >= 0 && (text::is_alphanumeric(static_cast<char32_t>(cp)) || text::is_white_space(static_cast<char32_t>(cp)))) {
            cleaned.append(lowered, start, i - start);
        } else if (cp < 0) {
            cleaned.append(lowered, start, i - start);  // malformed bytes are not characters to replace
        } else {
            cleaned.push_back(' ');
        }
    }
    std::size_t kept = 0;
    i = 0;
    // The limit counts words that were kept, so short words do not use it up.
    while (i < cleaned.size() && kept < kMaxWords) {
        // Skip white space, then take the word up to the next white space.
        std::size_t j = i;
        int cp = text::next_code_point(cleaned, j);
        if (cp >= 0 && text::is_white_space(static_cast<char32_t>(cp))) {
            i = j;
            continue;
        }
        const std::size_t start = i;
        // The first character is already known not to be white space, so the search for the end
        // begins after it.
        std::size_t end = j;
        while (end < cleaned.size()) {
            std::size_t next = end;
            cp = text::next_code_point(cleaned, next);
            if (cp >= 0 && text::is_white_space(static_cast<char32_t>(cp))) break;
            end = next;
        }
        const std::string_view word(cleaned.data() + start, end - start);
        // Measures bytes, not characters: three ASCII letters are too short, while two letters of
        // two bytes each pass.
        if (word.size() > 3) {
            add_feature(vector, fmt::format("{}_{}", prefix, word), weight);
            ++kept;
        }
        i = end;
    }
}

// The weights rank the sources before scaling: series 6, author 5, category 4, title word 3,
// publisher 2, description word 1. Names are hashed whole, so apart from collisions they match
// when they are equal after lowering.
FeatureVector book_feature_vector(const std::optional<std::string>& title, const std::optional<std::string>& description,
                                  const std::optional<std::string>& publisher,
                                  const std::optional<std::string>& series_name, std::span<const std::string> authors,
                                  std::span<const std::string> categories) {
    FeatureVector v{};
    if (title) add_text_features(v, "title", *title, 3.0);
    for (const auto& a : authors) add_feature(v, "author_" + text::to_lower(a), 5.0);
    for (const auto& c : categories) add_feature(v, "category_" + text::to_lower(c), 4.0);
    // An empty name is skipped, as it would otherwise become a feature shared by all books with an
    // empty series.
    if (series_name && !series_name->empty()) add_feature(v, "series_" + text::to_lower(*series_name), 6.0);
    if (publisher && !publisher->empty()) add_feature(v, "publisher_" + text::to_lower(*publisher), 2.0);
    if (description) add_text_features(v, "desc", *description, 1.0);
    double sum = 0.0;
    for (double x : v) sum += x * x;
    // A book without features keeps its zero vector, since dividing by a zero length would give
    // NaN. An author and a publisher in separate slots give 25 + 4 = 29, so the entries become
    // about 0.93 and 0.37. Two books that share just that author, each with another publisher,
    // then score 25/29, about 0.86.
    if (sum > 0.0) {
        const double norm = std::sqrt(sum);
        for (double& x : v) x /= norm;
    }
    return v;
}

// Inverts the vectors, so that scoring a row visits just the books that share a feature with it.
// The corpus's ids, vectors and series keys must have equal length and the same order.
SimilarityIndex similarity_index(const RecommendationCorpus& corpus) {
    const std::size_t n = corpus.ids.size();
    SimilarityIndex index;
    std::array<std::size_t, BOOK_FEATURE_DIMENSIONS> sizes{};
    for (const auto& v : corpus.vectors) {
        // The comparison adds 0 or 1, counting the entries of each feature so that its list can be
        // reserved at full size.
        for (std::size_t k = 0; k < BOOK_FEATURE_DIMENSIONS; ++k) sizes[k] += v[k] != 0.0;
    }
    for (std::size_t k = 0; k < BOOK_FEATURE_DIMENSIONS; ++k) index.features[k].reserve(sizes[k]);
    // Books in list order within each feature: a row's scores are then scanned in that order.
    for (std::size_t j = 0; j < n; ++j) {
        const auto& v = corpus.vectors[j];
        for (std::size_t k = 0; k < BOOK_FEATURE_DIMENSIONS; ++k) {
            if (v[k] != 0.0) index.features[k].push_back({static_cast<std::uint32_t>(j), v[k]});
        }
    }
    // Zero stands for no series; real series are numbered from 1.
    index.series.assign(n, 0);
    // The keys are views into the corpus, which must not change while this map is in use. The
    // index keeps the numbers alone.
    std::unordered_map<std::string_view, std::uint32_t> numbers;
    for (std::size_t j = 0; j < n; ++j) {
        if (!corpus.series_keys[j]) continue;
        // A known key returns its old number and a new one gets the next. The keys a, none, b, a
        // give 1, 0, 2, 1.
        index.series[j] =
            numbers.try_emplace(*corpus.series_keys[j], static_cast<std::uint32_t>(numbers.size() + 1)).first->second;
    }
    return index;
}

// Returns one list for each row from first up to, but not including, last; entry 0 belongs to
// first. The index must come from this same corpus.
std::vector<std::vector<std::int64_t>> similar_books(const RecommendationCorpus& corpus, const SimilarityIndex& index,
                                                     std::size_t first, std::size_t last) {
    const std::size_t n = corpus.ids.size();
    // Last is clamped before first, so the difference below cannot wrap around even when first
    // lies beyond the end.
    last = std::min(last, n);
    first = std::min(first, last);
    std::vector<std::vector<Candidate>> tops(last - first);
    const auto& series = index.series;

    // Each worker scores one row against every book sharing a feature with it: the row's
    // features in ascending order, each adding its products to the books' sums, so every sum
    // takes its terms in the order of a plain loop over the features. A book with no feature
    // is in no list: it neither gets nor gives a candidate. Candidates are offered in list
    // order, so the lists depend neither on the order of the rows nor on the workers.
    std::atomic<std::size_t> next_row{first};
    // Workers claim rows through the shared counter, and each writes to the lists of its own rows
    // alone, so the results need no lock.
    auto work = [&] {
        // One buffer per worker, reused for all its rows, so it has to be all zero again whenever
        // a row is finished.
        std::vector<double> sums(n, 0.0);
        for (std::size_t row = next_row++; row < last; row = next_row++) {
            const auto& v = corpus.vectors[row];
            // This start value means that no list was visited; both bounds move with the first
            // list that is.
            std::size_t lowest = n, highest = 0;
            for (std::size_t k = 0; k < BOOK_FEATURE_DIMENSIONS; ++k) {
                const double b = v[k];
                if (b == 0.0) continue;
                const auto& books = index.features[k];
                if (books.empty()) continue;
                // Each list is in ascending book order, so its two ends bound the part of the
                // buffer this row touches.
                lowest = std::min<std::size_t>(lowest, books.front().book);
                highest = std::max<std::size_t>(highest, books.back().book);
                for (const auto& e : books) sums[e.book] += b * e.value;
            }
            if (lowest > highest) continue;
            auto& top = tops[row - first];
            for (std::size_t j = lowest; j <= highest; ++j) {
                const double score = sums[j];
                if (score == 0.0) continue;
                // Cleared before the tests below can skip the book; otherwise the sum would leak
                // into the worker's next row.
                sums[j] = 0.0;
                if (!(score > kMinSimilarity)) continue;
                // Leaves out the book itself and the other books of its series. The test for zero
                // matters because all books without a series share that number.
                if (row == j || (series[row] != 0 && series[row] == series[j])) continue;
                offer(top, score, j);
            }
        }
    };
    const std::size_t rows = last - first;
    // At least one worker per processor count of zero or more, but no more workers than rows.
    const std::size_t workers = std::min<std::size_t>(std::max<std::size_t>(runtime::available_cpus(), 1), rows);
    std::vector<std::thread> team;
    // Starts at 1 because the calling thread is itself one of the workers.
    for (std::size_t t = 1; t < workers; ++t) team.emplace_back(work);
    if (rows > 0) work();
    // The lists may be read once every worker has ended; the locals the workers refer to must also
    // last until then.
    for (auto& t : team) t.join();

    std::vector<std::vector<std::int64_t>> out(tops.size());
    for (std::size_t i = 0; i < tops.size(); ++i) {
        for (const auto& c : tops[i]) out[i].push_back(corpus.ids[c.index]);
    }
    return out;
}

// Builds a fresh index for this one call. Code that goes through a corpus in blocks should build
// the index once and use the overload above.
std::vector<std::vector<std::int64_t>> similar_books(const RecommendationCorpus& corpus, std::size_t first,
                                                     std::size_t last) {
    return similar_books(corpus, similarity_index(corpus), first, last);
}

// A cancellation ends the task with a normal return and a message, not an exception. Reported
// progress runs from 5 to 34 for the vectors, 35 to 84 for the comparison and then 99.
runtime::Task<std::string> update_book_recommendations(const db::Database& db, runtime::CancellationToken cancel,
                                                       std::optional<TaskContext> context) {
    auto report = [&](std::int64_t percentage, std::string message) -> runtime::Task<void> {
        if (!context) co_return;
        auto stored = context->executor->report_progress(*context, static_cast<std::int32_t>(percentage), std::move(message));
        co_await std::move(stored);
    };

    struct TextRow {
        std::string title;
        std::optional<std::string> description, publisher, series_name;
    };
    std::vector<std::int64_t> ids;
    std::unordered_map<std::int64_t, TextRow> texts;
    std::unordered_map<std::int64_t, std::vector<std::string>> authors, categories;
    try {
        // This list decides which books are handled and in what order. Sorting by id also settles
        // ties, as the earlier of two equal scores is kept.
        ids = co_await db.read([](db::Connection& c) {
            return c.fetch_all<std::int64_t>("SELECT id FROM book WHERE deleted = 0 OR deleted IS NULL ORDER BY id");
        });
    } catch (const DatabaseError& e) {
        throw ApiError::database(e);
    }
    // Also keeps the divisions by the total below from meeting a zero.
    if (ids.empty()) co_return std::string("No books found for recommendation update");
    const auto total = static_cast<std::int64_t>(ids.size());
    log::info(kRecommendationsTarget, "Starting book recommendation update (vector-based)", {{"total", total}});
    { auto r = report(5, fmt::format("Loaded {} books, generating embeddings...", total)); co_await std::move(r); }

    try {
        co_await db.read([&](db::Connection& c) {
            c.for_each_row(
                "SELECT bm.book_id, bm.title, bm.description, bm.publisher, bm.series_name FROM book_metadata bm JOIN "
                "book b ON b.id = bm.book_id WHERE b.deleted = 0 OR b.deleted IS NULL",
                [&](const db::Row& r) {
                    // A missing title is stored as empty text, which yields no features.
                    texts[r.get<std::int64_t>(0)] = {r.get<std::optional<std::string>>(1).value_or(""),
                                                     r.get<std::optional<std::string>>(2),
                                                     r.get<std::optional<std::string>>(3),
                                                     r.get<std::optional<std::string>>(4)};
                });
            c.for_each_row(
                "SELECT bam.book_id, a.name FROM book_metadata_author_mapping bam JOIN author a ON bam.author_id = a.id "
                "JOIN book b ON b.id = bam.book_id WHERE (b.deleted = 0 OR b.deleted IS NULL) AND a.name IS NOT NULL",
                [&](const db::Row& r) { authors[r.get<std::int64_t>(0)].push_back(r.get<std::string>(1)); });
            c.for_each_row(
                "SELECT bcm.book_id, c.name FROM book_metadata_category_mapping bcm JOIN category c ON bcm.category_id = "
                "c.id JOIN book b ON b.id = bcm.book_id WHERE (b.deleted = 0 OR b.deleted IS NULL) AND c.name IS NOT NULL",
                [&](const db::Row& r) { categories[r.get<std::int64_t>(0)].push_back(r.get<std::string>(1)); });
        });
    } catch (const DatabaseError& e) {
        throw ApiError::database(e);
    }

    RecommendationCorpus corpus;
    corpus.ids = ids;
    corpus.vectors.reserve(ids.size());
    corpus.series_keys.reserve(ids.size());
    static const std::vector<std::string> kNone;
    // Counts from 1 so that i is the number of books done after the round; the position is
    // therefore i - 1.
    for (std::int64_t i = 1; i <= total; ++i) {
        if (cancel.is_cancelled()) co_return fmt::format("Cancelled during embedding generation at {}/{}", i - 1, total);
        const auto id = ids[static_cast<std::size_t>(i - 1)];
        const auto t = texts.find(id);
        const auto a = authors.find(id);
        const auto c = categories.find(id);
        const bool has_text = t != texts.end();
        const std::optional<std::string> none;
        // A book without a metadata row still gets a vector, perhaps all zero, because the corpus
        // must stay parallel to the ids.
        corpus.vectors.push_back(book_feature_vector(has_text ? std::optional(t->second.title) : none,
                                                     has_text ? t->second.description : none,
                                                     has_text ? t->second.publisher : none,
                                                     has_text ? t->second.series_name : none,
                                                     a == authors.end() ? kNone : a->second,
                                                     c == categories.end() ? kNone : c->second));
        if (has_text && t->second.series_name && !t->second.series_name->empty()) {
            // Lowered like the series feature, so "Saga" and "SAGA" count as one series.
            corpus.series_keys.push_back(text::to_lower(*t->second.series_name));
        } else {
            corpus.series_keys.push_back(std::nullopt);
        }
        // Reports every tenth book and the last. With 200 books, the 100th gives 100 * 30 / 200 +
        // 5 = 20, and the last would give 35 but is held at 34.
        if (i % 10 == 0 || i == total) {
            { auto r = report(std::min<std::int64_t>(i * 30 / total + 5, 34), fmt::format("Generated embeddings: {}/{} books", i, total)); co_await std::move(r); }
        }
    }
    // The vectors and series keys now hold what the comparison needs, so the loaded texts are
    // released before it begins.
    texts.clear();
    authors.clear();
    categories.clear();
    { auto r = report(35, "Computing book similarities..."); co_await std::move(r); }

    const auto index = co_await runtime::blocking([&] { return similarity_index(corpus); });
    std::uint64_t updated = 0;
    // With 2500 books the blocks are 0 to 1023, 1024 to 2047 and 2048 to 2499.
    for (std::size_t first = 0; first < ids.size(); first += kBlockBooks) {
        if (cancel.is_cancelled()) co_return fmt::format("Cancelled after processing {}/{} books", updated, total);
        const std::size_t last = std::min(ids.size(), first + kBlockBooks);
        auto lists = co_await runtime::blocking([&] { return similar_books(corpus, index, first, last); });
        // Asked again after the computation: a cancellation during it drops this block's lists,
        // and the message counts the blocks already stored.
        if (cancel.is_cancelled()) co_return fmt::format("Cancelled after processing {}/{} books", updated, total);
        std::vector<std::string> texts_of_block;
        texts_of_block.reserve(lists.size());
        for (const auto& list : lists) {
            // A list of 12, 7 and 30 becomes "[12,7,30]", best match first. An empty list becomes
            // "[]", which replaces whatever the row held before.
            std::string json = "[";
            for (std::size_t k = 0; k < list.size(); ++k) {
                if (k) json += ",";
                json += std::to_string(list[k]);
            }
            json += "]";
            texts_of_block.push_back(std::move(json));
        }
        // One transaction per block: a hundred thousand single-row commits would cost more
        // than the comparison itself.
        try {
            co_await db.transaction([&](db::Connection& c) {
                for (std::size_t b = first; b < last; ++b) {
                    // Two positions are in play: b counts through the whole corpus, while the
                    // texts start at zero for each block.
                    c.execute("UPDATE book SET similar_books_json = ? WHERE id = ?", texts_of_block[b - first], ids[b]);
                }
            });
        } catch (const DatabaseError& e) {
            throw ApiError::database(e);
        }
        // Reached after the transaction has succeeded. It adds the size of the block, not the
        // number of rows the statements changed.
        updated += last - first;
        const auto done = static_cast<std::int64_t>(last);
        {
            // With 2500 books, the first block gives 1024 * 50 / 2500 + 35 = 55 in whole numbers;
            // the last would give 85 and is held at 84.
            auto r = report(std::min<std::int64_t>(done * 50 / total + 35, 84),
                            fmt::format("Computing similarities: {}/{} books", done, total));
            co_await std::move(r);
        }
        log::info(kRecommendationsTarget, "Book recommendations progress", {{"progress", done}, {"total", total}});
    }
    { auto r = report(99, fmt::format("Updated recommendations for {} books", updated)); co_await std::move(r); }
    co_return fmt::format("Book recommendations updated: {}/{} books processed (vector-based)", updated, total);
}

}  // namespace folioark::service::tasks
