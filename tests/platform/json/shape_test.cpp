// The forms the API reference shows, read from the declarations that read the records.

#include "platform/json/shape.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace folioark::json::testing {
namespace {

// The texts pair with the enumerators by position, so a new shade needs its text at the same place
// in the list. This order is also the one the shape prints: "LIGHT"|"DARK".
enum class Shade { Light, Dark };
constexpr auto json_enum_texts(Shade) { return std::to_array<std::string_view>({"LIGHT", "DARK"}); }

struct Inner {
    std::string label;
    static constexpr auto json_record() { return json::record("Inner", json::required("label", &Inner::label)); }
};

// Limits the plain string member mode through one_of, and the shape then shows it as
// "ALLOW"|"DENY", just like an enumeration, in place of text.
constexpr std::array<std::string_view, 2> kModes{"ALLOW", "DENY"};

// Holds one member for each form the first case expects. A required key is shown bare, while
// optional and defaulted keys both get a question mark, so size?: integer and open?: true/false
// look alike in need. The nested record inner is cut short to {…}, whereas Inner as the element of
// a top-level list is written out as {label: text}.
struct Outer {
    std::string name;
    std::optional<std::int64_t> size;
    bool open = false;
    double weight = 0;
    Shade shade = Shade::Light;
    std::string mode;
    std::vector<std::string> tags;
    std::optional<Inner> inner;
    std::map<std::string, std::int32_t> counts;
    static constexpr auto json_record() {
        using S = Outer;
        return json::record("Outer", json::required("name", &S::name), json::optional("size", &S::size),
                            json::defaulted("open", &S::open), json::required("weight", &S::weight),
                            json::required("shade", &S::shade), json::required("mode", &S::mode, json::one_of(kModes)),
                            json::defaulted("tags", &S::tags), json::optional("inner", &S::inner),
                            json::defaulted("counts", &S::counts));
    }
};

struct Paging {
    std::optional<std::int32_t> page;
    static constexpr auto json_record() { return json::record("Paging", json::optional("page", &Paging::page)); }
};

// The paging member has no key of its own: flatten puts the keys of Paging beside q, so the query
// shape reads q: text, page?: integer.
struct Search {
    std::string q;
    Paging paging;
    static constexpr auto json_record() {
        return json::record("Search", json::required("q", &Search::q), json::flatten(&Search::paging));
    }
};

// Has no json_record to derive a shape from, so it supplies the members itself; the third text of
// an entry is printed as it stands after the key.
struct ByHand {
    static constexpr std::array<ShapeMember, 2> json_shape() {
        return {{{"payload", Presence::required, "{…}"}, {"flags", Presence::defaulted, "{…}"}}};
    }
};

TEST(Shape, BodiesShowEveryKeyItsNeedAndItsForm) {
    const struct {
        const char* name;
        std::string shown;
        std::string expected;
    } cases[] = {
        {"record", body_shape<Outer>(),
         R"({name: text, size?: integer, open?: true/false, weight: number, shade: "LIGHT"|"DARK", )"
         R"(mode: "ALLOW"|"DENY", tags?: [text], inner?: {…}, counts?: {text: integer}})"},
        {"list of records", body_shape<std::vector<Inner>>(), "[{label: text}]"},
        {"list of ids", body_shape<std::vector<std::int64_t>>(), "[integer]"},
        {"declared by hand", body_shape<ByHand>(), "{payload: {…}, flags?: {…}}"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.shown, c.expected) << c.name;
}

TEST(Shape, QueriesListTheFlattenedKeysToo) {
    // A query shape is a bare list of keys, without the braces a body shape has.
    EXPECT_EQ(query_shape<Search>(), "q: text, page?: integer");
    EXPECT_EQ(query_shape<Paging>(), "page?: integer");
}

}  // namespace
}  // namespace folioark::json::testing
