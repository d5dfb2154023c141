// The most bytes a request's texts may hold: the reader's default, a member's own maximum for
// everything beneath it (list elements, map keys, any JSON value) but not for a record nested in
// it, undeclared members skipped uncounted, and stored documents read whole.

#include "test_records.hpp"

#include "platform/json/query.hpp"

#include <gtest/gtest.h>

namespace folioark::json::testing {
namespace {

// Sits inside MaximaProbe with no maximum of its own, to show that the outer member's limit stops
// at a nested record.
struct LabelProbe {
    std::string label;

    static constexpr auto json_record() { return record("LabelProbe", required("label", &LabelProbe::label)); }
};

// The limits differ on purpose of the cases: 8 for name, 100 for note, 4 for the containers and
// none for plain. A refusal that quotes the wrong number therefore shows which limit was applied.
struct MaximaProbe {
    std::string name;
    std::optional<std::string> note;
    std::vector<std::string> tags;
    std::map<std::string, std::string> extra;
    nlohmann::json payload;
    std::optional<LabelProbe> inner;
    std::string plain;

    static constexpr auto json_record() {
        using S = MaximaProbe;
        return record("MaximaProbe", defaulted("name", &S::name).max_text(8), defaulted("note", &S::note).max_text(100),
                      defaulted("tags", &S::tags).max_text(4), defaulted("extra", &S::extra).max_text(4),
                      defaulted("payload", &S::payload).max_text(4), defaulted("inner", &S::inner).max_text(4),
                      defaulted("plain", &S::plain));
    }
};

// Gives n bytes between quotes, so the JSON text is n + 2 bytes long; the expected columns below
// count those quotes.
std::string quoted_text(std::size_t n) { return '"' + std::string(n, 'x') + '"'; }

Outcome too_long(std::string path, std::size_t max, std::size_t column) {
    return {400, "Too long a text: " + (path.empty() ? "" : path + ": ") + "more than " + std::to_string(max) +
                     " bytes in a text (at most " + std::to_string(max) + " are taken) at line 1 column " +
                     std::to_string(column)};
}

TEST(TextMaxima, EachMemberBoundsTheTextsBeneathIt) {
    const Reader probe = &body_outcome<MaximaProbe>;
    const Reader any = &body_outcome<nlohmann::json>;
    // The value is pasted in as it is, so it must already be JSON text, quotes included.
    const auto body = [](std::string key, std::string value) { return "{\"" + key + "\":" + value + "}"; };
    struct Case {
        const char* why;
        Reader read;
        std::string body;
        Outcome expected;
    };
    // Four escapes of two bytes each and the x make nine bytes decoded, but 25 bytes as written.
    // The column follows the written form: 8 bytes of {"name": and 27 for the quoted text give 35.
    const std::string escaped_nine = R"("\u00e9\u00e9\u00e9\u00e9x")";  // nine bytes once decoded
    // The columns can be worked out by hand. For tags, {"tags": takes 8 bytes, [ makes 9, "a" and
    // the comma 13, and the seven bytes of the quoted five end at 20. An overlong map key is
    // reported at extra, because the key is not yet part of the path; an overlong value is
    // reported at extra.k. For plain, the 9 bytes of {"plain": and two quotes around default + 1
    // bytes give default + 12.
    const Case cases[] = {
        {"a name at its maximum", probe, body("name", quoted_text(8)), ok()},
        {"a name one byte past it", probe, body("name", quoted_text(9)), too_long("name", 8, 19)},
        {"bytes are counted once decoded", probe, body("name", escaped_nine), too_long("name", 8, 35)},
        {"a member's own maximum may be larger than others'", probe, body("note", quoted_text(100)), ok()},
        {"each element of a list", probe, body("tags", "[\"a\"," + quoted_text(5) + "]"), too_long("tags[1]", 4, 20)},
        {"the keys of a map", probe, body("extra", "{" + quoted_text(5) + ":\"a\"}"), too_long("extra", 4, 17)},
        {"the values of a map", probe, body("extra", "{\"k\":" + quoted_text(5) + "}"), too_long("extra.k", 4, 21)},
        {"texts deep in any JSON value", probe, body("payload", "[{\"k\":[" + quoted_text(5) + "]}]"),
         too_long("payload[0].k[0]", 4, 25)},
        {"a record inside the member keeps its own members' maximum", probe,
         body("inner", "{\"label\":" + quoted_text(70) + "}"), ok()},
        {"a member without a maximum takes the reader's default", probe, body("plain", quoted_text(default_max_text_bytes)),
         ok()},
        {"and is refused one byte past it", probe, body("plain", quoted_text(default_max_text_bytes + 1)),
         too_long("plain", default_max_text_bytes, default_max_text_bytes + 12)},
        {"a member no record declares is skipped, however long", probe, body("unknown", quoted_text(200000)), ok()},
        {"a body taken as any JSON value has the default throughout", any,
         "[" + quoted_text(default_max_text_bytes + 1) + "]", too_long("[0]", default_max_text_bytes, default_max_text_bytes + 4)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read("application/json", c.body), c.expected) << c.why;
}

TEST(TextMaxima, StoredDocumentsAreReadWhole) {
    // Both texts would be refused in a request body: name holds 100 bytes against its 8, and plain
    // twice the default. A refusal here would be thrown as a ReadError and fail the test before
    // the sizes are checked.
    const std::string stored = "{\"name\":" + quoted_text(100) + ",\"plain\":" + quoted_text(default_max_text_bytes * 2) + "}";
    const auto read = read_json<MaximaProbe>(stored);
    EXPECT_EQ(read.name.size(), 100u);
    EXPECT_EQ(read.plain.size(), default_max_text_bytes * 2);
}

struct QueryMaximaProbe {
    std::optional<std::string> code;
    std::optional<std::string> search;

    static constexpr auto json_record() {
        using S = QueryMaximaProbe;
        return record("QueryMaximaProbe", optional("code", &S::code).max_text(6), optional("search", &S::search));
    }
};

TEST(TextMaxima, QueryValuesHaveTheirMembersMaximum) {
    // Gives the status and text of a refusal in one string, or "read", which cannot be mistaken
    // for a text that begins with a status.
    const auto refusal = [](std::string_view query) -> std::string {
        auto read = read_query<QueryMaximaProbe>(query);
        if (auto* refused = std::get_if<Rejection>(&read)) return std::to_string(refused->status) + " " + refused->text;
        return "read";
    };
    EXPECT_EQ(refusal("code=abcdef"), "read");
    // Decodes to abc def, seven bytes against a maximum of six. The refusal names the key but has
    // no line or column, unlike one from a body.
    EXPECT_EQ(refusal("code=abc%20def"), "400 Failed to deserialize query string: code: more than 6 bytes in a text (at "
                                        "most 6 are taken)");
    EXPECT_EQ(refusal("search=" + std::string(default_max_text_bytes, 's')), "read");
    // Compares the status alone, so this line does not fix the wording for the default maximum.
    EXPECT_EQ(refusal("search=" + std::string(default_max_text_bytes + 1, 's')).substr(0, 3), "400");
    // The same length that search is refused for passes under a key the record does not declare.
    EXPECT_EQ(refusal("other=" + std::string(default_max_text_bytes + 1, 's')), "read");
}

}  // namespace
}  // namespace folioark::json::testing
