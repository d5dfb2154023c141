/*
 * Sizes one work budget from an answer's byte count and charges against it; the JSON charge only
 * bounds the parse if it is made first.
 */
#include "metadata/http/answer_budget.hpp"

#include <string>

namespace folioark::metadata::http {

core::budget::WorkBudget answer_budget(std::string_view body, std::string_view provider) {
    return core::budget::WorkBudget::for_size(body.size(), std::string(provider) + " answer");
}

void charge_json(std::string_view text, core::budget::WorkBudget& budget) {
    budget.work(text.size());
    std::uint64_t values = 1;
    // Separators inside strings count too, so this is an upper bound: {"a":[1,2]} gives 1 + 4 = 5.
    for (char c : text) values += c == ',' || c == ':' || c == '[' || c == '{';
    budget.keep(values);
}

void charge_candidate(const FetchedMetadata& candidate, core::budget::WorkBudget& budget) {
    budget.keep(1 + candidate.authors.size() + candidate.categories.size() + candidate.tags.size() +
                candidate.moods.size() + candidate.book_reviews.size() + (candidate.series_name ? 1 : 0));
}

}  // namespace folioark::metadata::http
