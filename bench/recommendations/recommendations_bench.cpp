// Times the similarity pass of the book recommendations. The peer is the pairwise definition
// written plainly (every pair, its candidates sorted and cut to 25), measured on the same
// catalogue in the same run; the ratio is the figure to compare. Then the blocked pass alone
// on the large catalogue (100,000 books unless given).

#include "service/tasks/recommendations.hpp"
#include "platform/runtime/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

using namespace folioark::service::tasks;

namespace {

RecommendationCorpus synthetic(std::size_t books) {
    std::mt19937 rng(7);
    RecommendationCorpus c;
    for (std::size_t i = 0; i < books; ++i) {
        c.ids.push_back(static_cast<std::int64_t>(i + 1));
        std::vector<std::string> authors{"author " + std::to_string(rng() % (books / 5 + 1))};
        std::vector<std::string> categories{"genre " + std::to_string(rng() % 40)};
        std::string title = "word" + std::to_string(rng() % 500) + " thing" + std::to_string(rng() % 500);
        std::optional<std::string> series;
        if (rng() % 5 == 0) series = "series " + std::to_string(rng() % (books / 10 + 1));
        c.vectors.push_back(book_feature_vector(title, std::nullopt, std::nullopt, series, authors, categories));
        c.series_keys.push_back(series);
    }
    return c;
}

std::size_t naive_pass(const RecommendationCorpus& c) {
    std::size_t kept = 0;
    for (std::size_t b = 0; b < c.ids.size(); ++b) {
        std::vector<std::pair<std::int64_t, double>> candidates;
        for (std::size_t j = 0; j < c.ids.size(); ++j) {
            if (j == b) continue;
            if (c.series_keys[b] && c.series_keys[j] && *c.series_keys[b] == *c.series_keys[j]) continue;
            double score = 0;
            for (std::size_t k = 0; k < BOOK_FEATURE_DIMENSIONS; ++k) score += c.vectors[b][k] * c.vectors[j][k];
            if (score > kMinSimilarity) candidates.emplace_back(c.ids[j], score);
        }
        std::stable_sort(candidates.begin(), candidates.end(), [](auto& x, auto& y) { return x.second > y.second; });
        kept += std::min<std::size_t>(candidates.size(), kMaxSimilarBooks);
    }
    return kept;
}

std::size_t blocked_pass(const RecommendationCorpus& c) {
    std::size_t kept = 0;
    for (std::size_t first = 0; first < c.ids.size(); first += 256) {
        for (const auto& list : similar_books(c, first, first + 256)) kept += list.size();
    }
    return kept;
}

template <class F>
double seconds(F f, std::size_t& out) {
    const auto start = std::chrono::steady_clock::now();
    out = f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const std::size_t large = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    const std::size_t compared = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 5000;
    const auto small = synthetic(compared);
    std::size_t a = 0, b = 0;
    const double naive = seconds([&] { return naive_pass(small); }, a);
    const double blocked = seconds([&] { return blocked_pass(small); }, b);
    std::printf("%zu books: pairwise %.2f s, blocked %.2f s, ratio %.2f (lists %s)\n", compared, naive, blocked, naive / blocked,
                a == b ? "equal in size" : "DIFFER");
    const auto big = synthetic(large);
    std::size_t kept = 0;
    const double whole = seconds([&] { return blocked_pass(big); }, kept);
    std::printf("%zu books: blocked %.1f s on %zu CPUs\n", large, whole, folioark::runtime::available_cpus());
    return a == b ? 0 : 1;
}
