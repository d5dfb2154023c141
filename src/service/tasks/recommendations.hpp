#pragma once
// Book recommendations (UPDATE_BOOK_RECOMMENDATIONS): every live book gets a 128-member
// feature vector from its title, description, publisher, series, authors and categories;
// each book keeps, in book.similar_books_json, the 25 other books with the highest cosine
// similarity above 0.1, books of its own series left out.
//
// A book's vector has a few non-zero features, so each book is compared only with the books
// that share one, through an index of the non-zero features; each pair's dot product is still
// summed feature by feature in ascending order (the terms left out are exact zeros of
// non-negative products), so the lists are exactly those of the pairwise definition.

#include "service/core_names.hpp"

#include "core/db/database.hpp"
#include "service/tasks/task_executor.hpp"
#include "platform/runtime/cancellation.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::service::tasks {

inline constexpr std::size_t BOOK_FEATURE_DIMENSIONS = 128;
using FeatureVector = std::array<double, BOOK_FEATURE_DIMENSIONS>;

inline constexpr std::size_t kMaxSimilarBooks = 25;
inline constexpr double kMinSimilarity = 0.1;

// Adds `weight` to the bucket of prefix_word for each of the text's first 20 words longer
// than 3 bytes (lower-cased, non-alphanumeric characters read as blanks).
void add_text_features(FeatureVector& vector, std::string_view prefix, std::string_view text, double weight);

// The book's feature vector, of length 1 unless it has no feature at all (then all zeros).
FeatureVector book_feature_vector(const std::optional<std::string>& title, const std::optional<std::string>& description,
                                  const std::optional<std::string>& publisher,
                                  const std::optional<std::string>& series_name,
                                  std::span<const std::string> authors, std::span<const std::string> categories);

// What the similarity pass compares, in book-list order (ascending id).
struct RecommendationCorpus {
    std::vector<std::int64_t> ids;
    std::vector<FeatureVector> vectors;
    std::vector<std::optional<std::string>> series_keys;  // lower-cased, none when empty or absent
};

// The corpus's non-zero features, book by book within each feature: what the similarity pass
// walks instead of every pair. Built once for all the blocks of one pass.
struct SimilarityIndex {
    struct Entry {
        std::uint32_t book;  // index into the corpus
        double value;
    };
    std::array<std::vector<Entry>, BOOK_FEATURE_DIMENSIONS> features;
    std::vector<std::uint32_t> series;  // 0 for none, else one number per distinct series key
};
SimilarityIndex similarity_index(const RecommendationCorpus& corpus);

// The similar-book lists of books [first, last) of the corpus: book ids, most similar first,
// equal scores in list order, at most 25, scores strictly above 0.1.
std::vector<std::vector<std::int64_t>> similar_books(const RecommendationCorpus& corpus, const SimilarityIndex& index,
                                                     std::size_t first, std::size_t last);
std::vector<std::vector<std::int64_t>> similar_books(const RecommendationCorpus& corpus, std::size_t first,
                                                     std::size_t last);

runtime::Task<std::string> update_book_recommendations(const db::Database& db, runtime::CancellationToken cancel,
                                                       std::optional<TaskContext> context);

}  // namespace folioark::service::tasks
