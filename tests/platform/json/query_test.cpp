// Query strings: form decoding, value forms, presence and the refusal texts.

#include "test_records.hpp"

#include "platform/json/query.hpp"

#include <gtest/gtest.h>

namespace folioark::json::testing {
namespace {

// Reads query strings into a record that mixes required, defaulted, optional and flattened keys,
// then checks the filled fields and the exact refusal texts. The refusal helper reduces a
// read_query result to one string, so accepted and refused queries share a table, while
// read_query_record hands over the record for the field checks. The last two tests look at the
// form decoding beneath, first as a list of pairs and then as a map.
constexpr std::array<std::string_view, 3> status_texts{"FETCHED", "ACCEPTED", "REJECTED"};

struct PagingProbe {
    std::optional<std::int64_t> page;
    std::optional<std::string> sort;

    static constexpr auto json_record() {
        using S = PagingProbe;
        // The lenient reader makes "page=" an empty value, where the plain integer key libraryId
        // refuses the same input.
        return record("PagingProbe", optional("page", &S::page, lenient_i64), optional("sort", &S::sort));
    }
};

struct QueryProbe {
    std::int32_t year = 0;
    std::string q;
    // This initializer is the default: a query without limit must leave 20 here.
    std::int64_t limit = 20;
    std::optional<std::int64_t> library_id;
    std::optional<bool> flag;
    bool delete_books = false;
    std::optional<std::string> status;
    std::optional<FormatProbe> type;
    PagingProbe paging;

    static constexpr auto json_record() {
        using S = QueryProbe;
        // status stays plain text in the record, but one_of restricts it to the listed spellings,
        // letter case included. The flattened paging keys stand beside the others in the query,
        // with no prefix.
        return record("QueryProbe", required("year", &S::year), defaulted("q", &S::q), defaulted("limit", &S::limit),
                      optional("libraryId", &S::library_id), optional("flag", &S::flag),
                      defaulted("deleteBooks", &S::delete_books),
                      optional("status", &S::status, one_of(status_texts)), optional("type", &S::type),
                      flatten(&S::paging));
    }
};

std::string refusal(std::string_view query) {
    auto result = read_query<QueryProbe>(query);
    if (auto* r = std::get_if<Rejection>(&result)) {
        EXPECT_EQ(r->status, 400);
        return r->text;
    }
    // Cannot be mistaken for a refusal, since the expected refusal texts all start with the same
    // prefix.
    return "accepted";
}

TEST(QueryString, RefusesWhatDoesNotFitWithItsText) {
    const std::string prefix = "Failed to deserialize query string: ";
    // Keys the record does not know are passed over even when repeated, as cacheBust is, while a
    // repeated known key is refused. Integers are not trimmed, so a decoded space before the
    // digits fails, but an encoded plus sign is accepted. In the last row the empty pieces are
    // dropped and the lone "=" becomes an unknown empty key.
    const std::pair<const char*, std::string> cases[] = {
        {"year=2024", "accepted"},
        {"", prefix + "missing field `year`"},
        {"q=x&year=2024&cacheBust=17&cacheBust=18", "accepted"},
        {"year=2024&year=2025", prefix + "duplicate field `year`"},
        {"year=", prefix + "year: cannot parse integer from empty string"},
        {"year=20x4", prefix + "year: invalid digit found in string"},
        {"year=%2B2024", "accepted"},
        {"year=+2024", prefix + "year: invalid digit found in string"},  // '+' is a space in a form
        {"year=%202024", prefix + "year: invalid digit found in string"},
        {"year=3000000000", prefix + "year: number too large to fit in target type"},
        {"year=-3000000000", prefix + "year: number too small to fit in target type"},
        {"year=1&libraryId=", prefix + "libraryId: cannot parse integer from empty string"},
        {"year=1&flag=TRUE", prefix + "flag: provided string was not `true` or `false`"},
        {"year=1&deleteBooks=1", prefix + "deleteBooks: provided string was not `true` or `false`"},
        {"year=1&status=fetched", prefix + "status: unknown variant `fetched`, expected one of `FETCHED`, "
                                           "`ACCEPTED`, `REJECTED`"},
        {"year=1&type=pdf", prefix + "type: unknown variant `pdf`, expected one of `PDF`, `EPUB`, `CBX`, `FB2`, "
                                     "`MOBI`, `AZW3`, `AZW`, `AUDIOBOOK`"},
        {"year=1&page=", "accepted"},
        {"year=1&page=x", prefix + "page: invalid digit found in string"},
        {"year=1&page=1&page=2", prefix + "duplicate field `page`"},
        {"page=1&page=2", prefix + "missing field `year`"},  // the outer record is read first
        {"year=1&&&=&", "accepted"},
    };
    for (const auto& [query, expected] : cases) EXPECT_EQ(refusal(query), expected) << query;
}

TEST(QueryString, FillsValuesAndDefaults) {
    // With just the required key given, defaulted fields keep their initial values and optional
    // ones stay empty, those of the flattened record included.
    const auto defaults = read_query_record<QueryProbe>("year=2024");
    EXPECT_EQ(defaults.q, "");
    EXPECT_EQ(defaults.limit, 20);
    EXPECT_FALSE(defaults.library_id);
    EXPECT_FALSE(defaults.flag);
    EXPECT_FALSE(defaults.delete_books);
    EXPECT_FALSE(defaults.paging.page);

    // sort2 is there to show that keys match whole: it must not overwrite sort.
    const auto q = read_query_record<QueryProbe>(
        "year=-7&q=caf%C3%A9+au+lait&limit=5&libraryId=12&flag=false&deleteBooks=true&status=REJECTED&type=CBX&"
        "page=3&sort=title&sort2=x");
    EXPECT_EQ(q.year, -7);
    EXPECT_EQ(q.q, "caf\xc3\xa9 au lait");
    EXPECT_EQ(q.limit, 5);
    EXPECT_EQ(q.library_id, 12);
    EXPECT_EQ(q.flag, false);
    EXPECT_TRUE(q.delete_books);
    EXPECT_EQ(q.status, "REJECTED");
    EXPECT_EQ(q.type, FormatProbe::cbx);
    EXPECT_EQ(q.paging.page, 3);
    EXPECT_EQ(q.paging.sort, "title");

    // An optional text key that is present stays present when empty.
    EXPECT_EQ(read_query_record<QueryProbe>("year=1&sort=").paging.sort, "");
}

TEST(QueryString, DecodesFormPairs) {
    const auto pairs = parse_form("a=1&b&=x&c=%41%2b%2B+%zz%4&d=a=b&%FF=%C3%28&&e=%E2%82");
    // Eight pieces lie between the ampersands, and the empty one before e gives no pair. The count
    // is asserted because the lines below index up to 6.
    ASSERT_EQ(pairs.size(), 7u);
    EXPECT_EQ(pairs[0].key, "a");
    EXPECT_EQ(pairs[1].key, "b");
    EXPECT_EQ(pairs[1].value, "");
    EXPECT_EQ(pairs[2].key, "");
    EXPECT_EQ(pairs[2].value, "x");
    // %41 becomes A, both spellings of %2B become a plus, and the bare plus becomes a space. %zz
    // and the cut-off %4 are not two hex digits after a percent sign, so they stay as written.
    EXPECT_EQ(pairs[3].value, "A++ %zz%4");
    // The first equals sign splits the pair; later ones belong to the value.
    EXPECT_EQ(pairs[4].value, "a=b");
    // The byte FF never occurs in UTF-8, so it turns into the replacement character U+FFFD, whose
    // encoding is EF BF BD.
    EXPECT_EQ(pairs[5].key, "\xEF\xBF\xBD");
    // C3 needs a continuation byte and 28 is not one, so only C3 is replaced and the parenthesis
    // survives.
    EXPECT_EQ(pairs[5].value, "\xEF\xBF\xBD(");
    EXPECT_EQ(pairs[6].value, "\xEF\xBF\xBD");  // one replacement for the truncated sequence
}

TEST(QueryString, FormMapKeepsTheLastValueOfARepeatedKey) {
    // Repeats are no error here, unlike in a record: the later code=b wins over code=a.
    const auto map = read_form_map("code=a&state=s&code=b&iss=https%3A%2F%2Fid.example");
    EXPECT_EQ(map.at("code"), "b");
    EXPECT_EQ(map.at("state"), "s");
    EXPECT_EQ(map.at("iss"), "https://id.example");
}

}  // namespace
}  // namespace folioark::json::testing
