/*
 * Checks the recommender from the bottom up: how a book's texts and names become a feature vector,
 * how the vectors of a corpus become lists of similar books, and how the task stores those lists
 * in the database. The lists are compared with a slow pairwise computation over the same corpus,
 * so any shortcut in the fast one must give the same ids in the same order. Both take a corpus of
 * parallel arrays, in which one position means one book. The last part works on a migrated
 * database, where the task reads the books and leaves a JSON list in each row.
 */
#include "service/tasks/recommendations.hpp"

#include "core/db/db_test_support.hpp"
#include "platform/text/unicode.hpp"
#include "support/fresh_catalogue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace folioark::service::tasks {
namespace {

using db::testing::run;

// Two words that fall into one bucket count once here, so where the number of words matters the
// tests add up the entries instead.
std::size_t nonzero(const FeatureVector& v) {
    return static_cast<std::size_t>(std::count_if(v.begin(), v.end(), [](double x) { return x != 0.0; }));
}

TEST(BookFeatureVector, FeaturesWeightsAndWordRules) {
    const std::vector<std::string> none;
    EXPECT_EQ(nonzero(book_feature_vector(std::nullopt, std::nullopt, std::nullopt, std::nullopt, none, none)), 0u);

    const std::vector<std::string> author{"Jane Doe"};
    const auto single = book_feature_vector(std::nullopt, std::nullopt, std::nullopt, std::nullopt, author, none);
    ASSERT_EQ(nonzero(single), 1u);
    // With a single nonzero entry, this fixes that entry at exactly 1.0, so two books that have
    // only the same author in common score 1.0.
    EXPECT_EQ(*std::max_element(single.begin(), single.end()), 1.0);
    // Names are lower-cased whole: letter case does not change the bucket.
    const std::vector<std::string> shouting{"JANE DOE"};
    EXPECT_EQ(book_feature_vector(std::nullopt, std::nullopt, std::nullopt, std::nullopt, shouting, none), single);

    // "The War of the Worlds" keeps only "worlds"; "The Cat in the Hat" keeps nothing.
    FeatureVector worlds{};
    // The function adds to the vector it is given, so each case starts from a zeroed one.
    add_text_features(worlds, "title", "The War of the Worlds", 3.0);
    EXPECT_EQ(nonzero(worlds), 1u);
    FeatureVector cat{};
    add_text_features(cat, "title", "The Cat in the Hat", 3.0);
    EXPECT_EQ(nonzero(cat), 0u);
    // "Ender's Game": the apostrophe splits, "s" is too short; "ender" and "game" count.
    FeatureVector ender{};
    add_text_features(ender, "title", "Ender's Game", 3.0);
    double sum = 0;
    for (double x : ender) sum += x;
    // Two words at weight 3.0 give 3.0 + 3.0. The sum is the same if both share a bucket, and it
    // shows that no scaling to unit length happens at this stage.
    EXPECT_EQ(sum, 6.0);
    // Only the first 20 long words of a description count.
    std::string description;
    // The number makes the thirty words distinct even where the letter comes round again: i = 0
    // gives "worda0" and i = 26 gives "worda26".
    for (int i = 0; i < 30; ++i) description += "word" + std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i) + " ";
    FeatureVector desc{};
    add_text_features(desc, "desc", description, 1.0);
    sum = 0;
    for (double x : desc) sum += x;
    EXPECT_EQ(sum, 20.0);
    // Empty series and publisher add nothing.
    EXPECT_EQ(book_feature_vector(std::string(""), std::string(""), std::string(""), std::string(""), none, none),
              FeatureVector{});
}

// The pairwise definition, written plainly: the oracle for the blocked computation.
std::vector<std::vector<std::int64_t>> naive(const RecommendationCorpus& c) {
    std::vector<std::vector<std::int64_t>> out;
    for (std::size_t b = 0; b < c.ids.size(); ++b) {
        std::vector<std::pair<std::int64_t, double>> candidates;
        for (std::size_t j = 0; j < c.ids.size(); ++j) {
            if (j == b) continue;
            // Two books are kept apart only if both have a series key and the keys are equal; two
            // books without a series are still compared. The match is exact, so the corpus must
            // hold keys already folded to one letter case.
            if (c.series_keys[b] && c.series_keys[j] && *c.series_keys[b] == *c.series_keys[j]) continue;
            double score = 0;
            for (std::size_t k = 0; k < BOOK_FEATURE_DIMENSIONS; ++k) score += c.vectors[b][k] * c.vectors[j][k];
            // The limit is strict. A book without features scores 0 against every other, so its
            // own list is empty and it appears in no other list.
            if (score > 0.1) candidates.emplace_back(c.ids[j], score);
        }
        // The stable sort keeps equal scores in corpus order. Ids rise with the position in both
        // corpora below, so a tie goes to the lower id. Cutting to 25 must come after the sort, or
        // better matches further on would be lost.
        std::stable_sort(candidates.begin(), candidates.end(), [](auto& x, auto& y) { return x.second > y.second; });
        if (candidates.size() > 25) candidates.resize(25);
        std::vector<std::int64_t> ids;
        for (auto& [id, s] : candidates) ids.push_back(id);
        out.push_back(ids);
    }
    return out;
}

TEST(SimilarBooks, BlockedComputationEqualsThePairwiseDefinition) {
    // A fixed seed gives the same corpus on every run, so a failure can be repeated.
    std::mt19937 rng(29);
    const std::vector<std::string> authors{"Ann", "Bo", "Cy", "Di", "Ed"};
    const std::vector<std::string> genres{"Fantasy", "History", "Poetry"};
    RecommendationCorpus corpus;
    for (int i = 0; i < 700; ++i) {
        // Ids run 1, 4, 7 and so on, never equal to the position except by chance of none here: a
        // list that held positions instead of ids would differ.
        corpus.ids.push_back(i * 3 + 1);
        std::vector<std::string> a{authors[rng() % authors.size()]};
        std::vector<std::string> g{genres[rng() % genres.size()]};
        std::optional<std::string> series;
        if (rng() % 4 == 0) series = "Saga " + std::to_string(rng() % 5);
        // Every tenth book has no feature; some are exact duplicates (equal scores, ties by id).
        if (i % 10 == 9) corpus.vectors.push_back(FeatureVector{});
        else corpus.vectors.push_back(book_feature_vector(std::string("Title words ") + std::to_string(rng() % 40), std::nullopt,
                                                          std::nullopt, series, a, g));
        // The key is lower-cased here because the pairwise computation compares keys as they
        // stand.
        corpus.series_keys.push_back(series ? std::optional(text::to_lower(*series)) : std::nullopt);
    }
    const auto expected = naive(corpus);
    const auto got = similar_books(corpus, 0, corpus.ids.size());
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "book " << corpus.ids[i];
    // A block in the middle gives the same lists as the whole run.
    const auto middle = similar_books(corpus, 300, 320);
    // The result counts from the start of the block: its entry 0 is the book at position 300.
    for (std::size_t i = 0; i < middle.size(); ++i) EXPECT_EQ(middle[i], expected[300 + i]);
}

TEST(SimilarBooks, OneIndexServesEveryBlockWithLongTexts) {
    // Descriptions fill many features per book, so most books share several with most others.
    std::mt19937 rng(5);
    const std::vector<std::string> words{"harbor", "lantern", "orchard", "river", "mountain", "glass", "ember", "winter",
                                         "signal", "garden", "letters", "voyage"};
    RecommendationCorpus corpus;
    for (int i = 0; i < 400; ++i) {
        corpus.ids.push_back(i + 10);
        std::string description;
        for (int w = 0; w < 12; ++w) description += words[rng() % words.size()] + " ";
        std::optional<std::string> series;
        // Every seventh book joins one of three series, so positions 0 and 21 both get "cycle 0"
        // and must not recommend each other.
        if (i % 7 == 0) series = "cycle " + std::to_string(i % 3);
        corpus.vectors.push_back(book_feature_vector(words[rng() % words.size()] + " tale", description, std::string("Pub"),
                                                     series, std::vector<std::string>{"Writer " + std::to_string(i % 9)},
                                                     std::vector<std::string>{}));
        corpus.series_keys.push_back(series);
    }
    const auto expected = naive(corpus);
    const auto index = similarity_index(corpus);
    // The blocks start at 0, 96, 192, 288 and 384. The last one asks for positions up to 480 of
    // 400, so the end must be cut to the corpus; more lists than books would make the loop read
    // past the expected ones.
    for (std::size_t first = 0; first < corpus.ids.size(); first += 96) {
        const auto block = similar_books(corpus, index, first, first + 96);
        for (std::size_t i = 0; i < block.size(); ++i) EXPECT_EQ(block[i], expected[first + i]) << "book " << first + i;
    }
    EXPECT_TRUE(similar_books(corpus, index, 400, 400).empty());
}

class RecommendationTask : public ::testing::Test {
protected:
    void SetUp() override { run(db.run_migrations()); }
    std::int64_t book(const std::string& title, const std::string& author, std::optional<std::string> series = {}) {
        return run(db.write([&](db::Connection& c) {
            // The library and its path are added with the first book only; later calls find them
            // there.
            if (!c.fetch_optional<std::int64_t>("SELECT id FROM library WHERE id = 1")) {
                c.execute("INSERT INTO library (id, name, icon) VALUES (1, 'L', 'book')");
                c.execute("INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/b')");
            }
            c.execute("INSERT INTO book (library_id, library_path_id) VALUES (1, 1)");
            const auto id = c.last_insert_rowid();
            c.execute("INSERT INTO book_metadata (book_id, title, series_name) VALUES (?, ?, ?)", id, title, series);
            // A name refused as a duplicate is passed over, so the mapping looks the author up by
            // name: the last row id would not be that author's.
            c.execute("INSERT OR IGNORE INTO author (name) VALUES (?)", author);
            c.execute("INSERT INTO book_metadata_author_mapping (book_id, author_id) SELECT ?, id FROM author WHERE name = ?",
                      id, author);
            return id;
        }));
    }
    // A column never filled reads as "NULL", which tells it from a stored empty list, "[]".
    std::string similar(std::int64_t id) {
        return run(db.read([&](db::Connection& c) {
            return c.fetch_one<std::optional<std::string>>("SELECT similar_books_json FROM book WHERE id = ?", id).value_or("NULL");
        }));
    }
    // Must stay above the database: the path comes from it, and members are destroyed in reverse,
    // so the database handle goes first.
    db::testing::TempDir dir;
    db::Database db = run(db::Database::connect(::folioark::testing::fresh_catalogue(dir.file("folioark.db"))));
};

TEST_F(RecommendationTask, StoresListsAndLeavesOutTheSameSeries) {
    const auto a = book("Dragons of Autumn", "Margaret");
    const auto b = book("Dragons of Winter", "Margaret");
    const auto c = book("Dragons of Spring", "Margaret", std::string("Chronicles"));
    const auto d = book("Dragons of Summer", "Margaret", std::string("CHRONICLES"));
    const auto e = book("Cooking", "Someone Else");
    EXPECT_EQ(run(update_book_recommendations(db, runtime::CancellationToken{}, std::nullopt)),
              "Book recommendations updated: 5/5 books processed (vector-based)");
    // This book shares no title word and no author with the others, yet its row is written, with
    // an empty list.
    EXPECT_EQ(similar(e), "[]");
    EXPECT_NE(similar(a).find(std::to_string(b)), std::string::npos);
    // c and d share a series (letter case aside): neither recommends the other.
    EXPECT_EQ(similar(c).find(std::to_string(d)), std::string::npos);
    EXPECT_EQ(similar(d).find(std::to_string(c)), std::string::npos);

    runtime::CancellationToken cancelled;
    // Cancelled before the call, so the run stops before its first book and reports 0 of 5.
    cancelled.cancel();
    EXPECT_EQ(run(update_book_recommendations(db, cancelled, std::nullopt)), "Cancelled during embedding generation at 0/5");
}

}  // namespace
}  // namespace folioark::service::tasks
