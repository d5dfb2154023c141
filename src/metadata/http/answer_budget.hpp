#pragma once
// What reading one provider answer may cost: the one work budget of a read, made from the
// answer's size (its body is already capped while it arrives) and named "{Provider} answer".
// The parse of the answer counts against it before anything is built: every node the markup
// could make and every value the JSON could hold are items kept, every byte scanned a step;
// the candidates made from it count their names, series and categories. Past it the provider
// answers as it does for any other answer it cannot read, with the budget's text.

#include "core/budget/work_budget.hpp"
#include "metadata/fetched_metadata.hpp"

#include <string_view>

namespace folioark::metadata::http {

core::budget::WorkBudget answer_budget(std::string_view body, std::string_view provider);

// Counts, before a JSON text is parsed, one item for every value it could make (each ',', ':',
// '[' and '{' may start one, and the first) and one step per byte.
void charge_json(std::string_view text, core::budget::WorkBudget& budget);

// Counts a candidate kept from the answer: itself and every name, series, category, tag and
// mood it holds.
void charge_candidate(const FetchedMetadata& candidate, core::budget::WorkBudget& budget);

}  // namespace folioark::metadata::http
