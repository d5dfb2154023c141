#pragma once
// Every field of the magic-shelf rule language with every operator word it takes, each as a
// whole filter the language reads as written: a field is given the first value of a plain kind
// it reads (a text, a list of names, a number, ids, a date, a flag, a period, a list of
// formats), or, for a field of named words (the series questions, the metadata present), each
// word it takes. Over the catalogue grown by large_catalogue.hpp, whose names the lists use.
//
//   for (const auto& [rule, name] : folioark::testing::every_language_rule(made.library_ids[0], made.shelf_id)) ...

#include "core/error/api_error.hpp"
#include "core/query/magic_shelf_filter.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::testing {

struct LanguageRule {
    std::string rule;  // as validate_filter_json writes it
    std::string name;  // "field operator [word]"
};

inline std::vector<LanguageRule> every_language_rule(std::int64_t library_id, std::int64_t shelf_id) {
    using nlohmann::json;
    namespace msf = core::query::magic_shelf_filter;
    const std::vector<std::string> operators{"equals", "not_equals", "contains", "does_not_contain", "starts_with",
                                             "ends_with", "is_empty", "is_not_empty", "includes_any", "excludes_all",
                                             "includes_all", "less_than", "greater_than", "less_than_equal_to",
                                             "greater_than_equal_to", "in_between", "within_last", "older_than",
                                             "this_period"};
    const std::vector<json> plain{"river", json::array({"Tag 001", "Author 00002", "Category 0003"}), 5,
                                  json::array({library_id, shelf_id}), "2000-01-01", true, "year",
                                  json::array({"epub", "pdf"})};
    const std::vector<std::string> words{"reading", "not_started", "fully_read", "completed", "ongoing", "any_gap",
                                         "missing_first", "missing_latest", "duplicate_number", "first_in_series",
                                         "last_in_series", "next_unread", "title", "description", "pageCount",
                                         "personalRating", "tags", "authors", "comicInkers", "audiobookCodec"};
    std::vector<LanguageRule> out;
    for (const std::string_view field : msf::field_names()) {
        for (const auto& op : operators) {
            // False once the language names the operator unknown for the field: no value helps.
            bool known = true;
            const auto with = [&](const json& value) -> std::optional<std::string> {
                json r{{"field", field}, {"operator", op}, {"value", value}};
                if (op == "in_between") {
                    r["valueStart"] = value.is_string() ? json("1990-01-01") : json(1);
                    r["valueEnd"] = value.is_string() ? json("2020-01-01") : json(50);
                }
                try {
                    return msf::validate_filter_json(json{{"join", "and"}, {"rules", json::array({r})}});
                } catch (const core::ApiError& e) {
                    known = e.payload().find("unknown operator") == std::string::npos;
                    return std::nullopt;
                }
            };
            bool found = false;
            for (const auto& value : plain) {
                if (auto r = with(value)) {
                    out.push_back({*r, fmt::format("{} {}", field, op)});
                    found = true;
                    break;
                }
                if (!known) break;
            }
            for (std::size_t w = 0; !found && known && w < words.size(); ++w) {
                if (auto r = with(words[w])) out.push_back({*r, fmt::format("{} {} {}", field, op, words[w])});
            }
        }
    }
    return out;
}

}  // namespace folioark::testing
