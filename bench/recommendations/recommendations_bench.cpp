// Times the similarity pass of the book recommendations against two peers on the same
// catalogue in the same run: the pairwise definition written plainly (every pair, its
// candidates sorted and cut to 25) and the previous pass (every pair, dense vectors compared
// eight books at a time, kept here as it was). The top lists of all three must be equal, book
// for book. Then the pass alone on the large catalogue (100,000 books unless given); pin it
// with taskset to the cores it may use (the target: at most 120 s on two cores).

#include "service/tasks/recommendations.hpp"
#include "platform/runtime/runtime.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>

using namespace folioark::service::tasks;

namespace {

using Lists = std::vector<std::vector<std::int64_t>>;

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

Lists naive_pass(const RecommendationCorpus& c) {
    Lists out;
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
        if (candidates.size() > kMaxSimilarBooks) candidates.resize(kMaxSimilarBooks);
        std::vector<std::int64_t> list;
        for (const auto& [id, score] : candidates) list.push_back(id);
        out.push_back(std::move(list));
    }
    return out;
}

// ---- the previous pass, as it was ----
constexpr std::size_t kGroup = 8;
constexpr std::size_t kGroupsPerChunk = 8;
constexpr std::size_t kColumnTile = 256;

struct Candidate {
    double score;
    std::size_t index;
};

void offer(std::vector<Candidate>& top, double score, std::size_t index) {
    if (top.size() == kMaxSimilarBooks && !(score > top.back().score)) return;
    auto pos = std::upper_bound(top.begin(), top.end(), score, [](double s, const Candidate& c) { return s > c.score; });
    top.insert(pos, Candidate{score, index});
    if (top.size() > kMaxSimilarBooks) top.pop_back();
}

bool is_zero(const FeatureVector& v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return x == 0.0; });
}

std::vector<std::vector<std::int64_t>> dense_blocks(const RecommendationCorpus& corpus, std::size_t first, std::size_t last) {
    const std::size_t n = corpus.ids.size();
    last = std::min(last, n);
    std::vector<std::vector<Candidate>> tops(last > first ? last - first : 0);
    // A book with no feature scores 0 with every book: it neither gets nor gives a candidate.
    std::vector<std::size_t> columns;
    columns.reserve(n);
    for (std::size_t j = 0; j < n; ++j) {
        if (!is_zero(corpus.vectors[j])) columns.push_back(j);
    }
    std::vector<std::size_t> rows;
    for (std::size_t r = first; r < last; ++r) {
        if (!is_zero(corpus.vectors[r])) rows.push_back(r);
    }
    // Series compared as numbers: 0 for none, else one number per distinct key.
    std::vector<std::uint32_t> series(n, 0);
    {
        std::unordered_map<std::string_view, std::uint32_t> numbers;
        for (std::size_t j = 0; j < n; ++j) {
            if (!corpus.series_keys[j]) continue;
            series[j] = numbers.try_emplace(*corpus.series_keys[j], static_cast<std::uint32_t>(numbers.size() + 1))
                            .first->second;
        }
    }

    // Each worker takes a chunk of whole groups of kGroup rows and walks the columns tile by
    // tile, so a tile read from memory serves every group of the chunk. A row's candidates are
    // still offered in column order, so the lists depend neither on the tiling nor on the
    // number of workers.
    const std::size_t groups = (rows.size() + kGroup - 1) / kGroup;
    const std::size_t chunks = (groups + kGroupsPerChunk - 1) / kGroupsPerChunk;
    std::atomic<std::size_t> next_chunk{0};
    auto work = [&] {
        std::vector<std::array<double, BOOK_FEATURE_DIMENSIONS * kGroup>> interleaved(kGroupsPerChunk);
        for (std::size_t chunk = next_chunk++; chunk < chunks; chunk = next_chunk++) {
            const std::size_t first_group = chunk * kGroupsPerChunk;
            const std::size_t chunk_groups = std::min(kGroupsPerChunk, groups - first_group);
            for (std::size_t q = 0; q < chunk_groups; ++q) {
                const std::size_t g = (first_group + q) * kGroup;
                const std::size_t count = std::min(kGroup, rows.size() - g);
                interleaved[q].fill(0.0);
                for (std::size_t r = 0; r < count; ++r) {
                    const auto& v = corpus.vectors[rows[g + r]];
                    for (std::size_t k = 0; k < BOOK_FEATURE_DIMENSIONS; ++k) interleaved[q][k * kGroup + r] = v[k];
                }
            }
            for (std::size_t tile = 0; tile < columns.size(); tile += kColumnTile) {
                const std::size_t tile_end = std::min(columns.size(), tile + kColumnTile);
                for (std::size_t q = 0; q < chunk_groups; ++q) {
                    const std::size_t g = (first_group + q) * kGroup;
                    const std::size_t count = std::min(kGroup, rows.size() - g);
                    for (std::size_t col = tile; col < tile_end; ++col) {
                        const std::size_t j = columns[col];
                        const auto& c = corpus.vectors[j];
                        std::array<double, kGroup> acc{};
                        for (std::size_t k = 0; k < BOOK_FEATURE_DIMENSIONS; ++k) {
                            const double ck = c[k];
                            const double* b = &interleaved[q][k * kGroup];
                            for (std::size_t r = 0; r < kGroup; ++r) acc[r] += b[r] * ck;
                        }
                        for (std::size_t r = 0; r < count; ++r) {
                            if (!(acc[r] > kMinSimilarity)) continue;
                            const std::size_t row = rows[g + r];
                            if (row == j || (series[row] != 0 && series[row] == series[j])) continue;
                            offer(tops[row - first], acc[r], j);
                        }
                    }
                }
            }
        }
    };
    const std::size_t workers = std::min<std::size_t>(std::max<std::size_t>(folioark::runtime::available_cpus(), 1), chunks);
    std::vector<std::thread> team;
    for (std::size_t t = 1; t < workers; ++t) team.emplace_back(work);
    work();
    for (auto& t : team) t.join();

    std::vector<std::vector<std::int64_t>> out(tops.size());
    for (std::size_t i = 0; i < tops.size(); ++i) {
        for (const auto& c : tops[i]) out[i].push_back(corpus.ids[c.index]);
    }
    return out;
}

// ---- the passes in blocks, as the task runs them ----
constexpr std::size_t kBlock = 1024;

Lists dense_pass(const RecommendationCorpus& c) {
    Lists out;
    for (std::size_t first = 0; first < c.ids.size(); first += kBlock) {
        for (auto& list : dense_blocks(c, first, first + kBlock)) out.push_back(std::move(list));
    }
    return out;
}

Lists indexed_pass(const RecommendationCorpus& c) {
    const auto index = similarity_index(c);
    Lists out;
    for (std::size_t first = 0; first < c.ids.size(); first += kBlock) {
        for (auto& list : similar_books(c, index, first, first + kBlock)) out.push_back(std::move(list));
    }
    return out;
}

template <class F>
double seconds(F f, Lists& out) {
    const auto start = std::chrono::steady_clock::now();
    out = f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::size_t entries(const Lists& lists) {
    std::size_t n = 0;
    for (const auto& l : lists) n += l.size();
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const std::size_t large = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    const std::size_t compared = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2000;
    const std::size_t cpus = folioark::runtime::available_cpus();
    const auto small = synthetic(compared);
    Lists plain, dense, indexed;
    const double t_plain = seconds([&] { return naive_pass(small); }, plain);
    const double t_dense = seconds([&] { return dense_pass(small); }, dense);
    const double t_indexed = seconds([&] { return indexed_pass(small); }, indexed);
    const bool same = plain == indexed && dense == indexed;
    std::printf("%zu books on %zu CPUs: pairwise %.2f s, previous blocked pass %.2f s, indexed pass %.2f s\n", compared, cpus,
                t_plain, t_dense, t_indexed);
    std::printf("ratio indexed/previous blocked: %.1fx faster; top lists %s (%zu entries)\n", t_dense / t_indexed,
                same ? "equal book for book" : "DIFFER", entries(indexed));
    const auto big = synthetic(large);
    Lists lists;
    const double whole = seconds([&] { return indexed_pass(big); }, lists);
    std::printf("%zu books: indexed pass %.1f s on %zu CPUs (%zu entries); target <= 120 s on 2 CPUs: %s\n", large, whole, cpus,
                entries(lists), whole <= 120.0 ? "met" : "not met");
    return same ? 0 : 1;
}
