/*
 * Runs one input through a chain of checks and returns the first failure as text, or an empty
 * string when all pass. The record types below give the readers a mix of required, optional,
 * defaulted and lenient fields to fill. check_input drives the chain, and check_round_trip does
 * the read, write and read again part for one type.
 */
#pragma once
// One input through every reader of the JSON layer, with the properties that must hold
// for any bytes: no crash, failures positioned inside the input, and whatever was read
// writes back to text that reads to the same text again. Shared by the libFuzzer harness
// and the regression test that replays the inputs it found.

#include "platform/json/body.hpp"
#include "platform/json/lenient.hpp"
#include "platform/json/query.hpp"
#include "platform/json/value_read.hpp"
#include "platform/json/write.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::json::fuzz {

// The texts stand in the same order as the enumerators, so keep the two lists in step. The unnamed
// parameter only selects the overload by type.
enum class Kind { alpha, beta, gamma };
constexpr auto json_enum_texts(Kind) { return std::to_array<std::string_view>({"ALPHA", "BETA", "GAMMA"}); }

// Used both nested, in Everything::items, and as the element type of the request body in
// check_input.
struct Item {
    std::string name;
    std::optional<std::int64_t> count;

    static constexpr auto json_record() {
        return record("Item", required("name", &Item::name), optional("count", &Item::count));
    }
};

// text is the sole required field, so a short input can already get past reading and reach the
// writing checks.
struct Everything {
    std::int32_t small = 0;
    std::uint64_t big = 0;
    std::optional<float> ratio;
    double number = 0;
    bool flag = false;
    std::string text;
    std::optional<Kind> kind;
    std::vector<Item> items;
    std::map<std::string, std::string> labels;
    nlohmann::json any;
    std::optional<std::int32_t> lenient;
    std::optional<double> number_text;
    std::optional<std::int64_t> page;

    static constexpr auto json_record() {
        using S = Everything;
        return record("Everything", defaulted("small", &S::small), defaulted("big", &S::big),
                      defaulted("ratio", &S::ratio), defaulted("number", &S::number), defaulted("flag", &S::flag),
                      required("text", &S::text).alias("t"), optional("kind", &S::kind), defaulted("items", &S::items),
                      defaulted("labels", &S::labels), defaulted("any", &S::any),
                      defaulted("lenient", &S::lenient, lenient_i32), defaulted("numberText", &S::number_text, number_or_text),
                      defaulted("page", &S::page, lenient_i64));
    }
};

struct Query {
    std::int32_t year = 0;
    std::optional<std::int64_t> page;
    std::optional<bool> flag;
    std::optional<Kind> kind;
    std::string q = "x";

    static constexpr auto json_record() {
        using S = Query;
        return record("Query", required("year", &S::year), optional("page", &S::page, lenient_i64),
                      optional("flag", &S::flag), optional("kind", &S::kind), defaulted("q", &S::q));
    }
};

// Empty when every property holds, else what broke.
template <class T>
std::string check_round_trip(std::string_view input) {
    T first;
    try {
        first = read_json<T>(input);
    } catch (const ReadError& e) {
        // A refusal is a normal result, and only its position is checked. The column may equal the
        // input size, for a failure at the very end; with empty input it must therefore be 0.
        if (e.line() < 1 || e.column() > input.size()) return "failure positioned outside the input: " + e.detail();
        return {};
    }
    // The written text is the reference from here on, not the input, whose spacing and spelling
    // may differ. Comparing texts also spares T an equality operator.
    const std::string written = write_json(first);
    try {
        const std::string again = write_json(read_json<T>(written));
        if (again != written) return "written text changed on a second round: " + written + " / " + again;
        const std::string pretty = write_json_pretty(first);
        if (write_json(read_json<T>(pretty)) != written) return "pretty text reads differently: " + pretty;
    } catch (const ReadError& e) {
        // This text came from the writer itself, so unlike above, a refusal is a failure.
        return "written text does not read back: " + written + ": " + e.detail();
    }
    return {};
}

inline std::string check_input(std::string_view input) {
    if (auto failure = check_round_trip<nlohmann::json>(input); !failure.empty()) return failure;
    if (auto failure = check_round_trip<Everything>(input); !failure.empty()) return failure;
    if (const auto parsed = try_read_json<nlohmann::json>(input)) {
        try {
            // The value was parsed beforehand and no text is passed along, so an error that claims
            // a position is wrong. The result is not needed.
            read_value<Everything>(*parsed);
        } catch (const ReadError& e) {
            if (e.has_position()) return "a parsed value failed with a position: " + e.detail();
        }
    }
    // The same bytes serve as both arguments, so the fuzzer varies both at once.
    const auto body = read_json_body<std::vector<Item>>(input, input);
    if (const auto* refused = std::get_if<Rejection>(&body)) {
        if (refused->status != 400 && refused->status != 415 && refused->status != 422)
            return "unexpected status " + std::to_string(refused->status);
    }
    const auto query = read_query<Query>(input);
    if (const auto* refused = std::get_if<Rejection>(&query); refused && refused->status != 400)
        return "query refused with " + std::to_string(refused->status);
    // Nothing is compared here; the call is made so that a crash or an escaping exception shows
    // up.
    read_form_map(input);
    return {};
}

}  // namespace folioark::json::fuzz
