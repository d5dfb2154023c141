// The SQL text and binds each facet, match mode and sort gives, and the errors of bad keys and
// values: tables of cases with no database, since the text itself is the contract the query
// endpoints and the benchmark's index choices rely on.

#include "core/error/api_error.hpp"
#include "core/query/browse_model.hpp"
#include "core/query/facets.hpp"
#include "core/query/sql_text.hpp"
#include "core/repository/shelf.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace folioark::core::query {
namespace {

using namespace book_browse;
using Binds = std::vector<SqlBind>;
using Texts = std::vector<std::string>;

// Int and Text fix which alternative of SqlBind an expected bind holds, so the number 7 and the
// text "7" compare unequal. The tables lean on this: a library id must be bound as an integer,
// while a published year stays text because it is compared with the result of substr.
SqlBind Int(std::int64_t v) { return v; }
SqlBind Text(const char* v) { return std::string(v); }

// One call of facet_condition and what it must append. The entries of conditions stand in the
// order they are added, and binds follow the question marks from left to right across them, so
// moving a placeholder in the SQL means moving its bind here as well.
struct FacetCase {
    // Becomes the last part of the test's name, so it may hold letters, digits and underscores and
    // must be unique within its table.
    const char* name;
    const char* key;
    Texts values;
    MatchMode mode;
    Texts conditions;
    Binds binds;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name for a parameter,
// where it would otherwise dump the bytes of the struct.
void PrintTo(const FacetCase& c, std::ostream* os) { *os << c.name; }

// The piece for a single tag. Under And it is repeated once per value, because a mapping row
// carries one tag: a single IN (?, ?) would accept a book that has either of them.
const std::string tag_in_1 =
    "b.id IN (SELECT fm.book_id FROM book_metadata_tag_mapping fm JOIN tag ft ON fm.tag_id = ft.id WHERE ft.name COLLATE "
    "NOCASE IN (?))";
// The two-value form shared by Or and Not. The number of question marks equals the number of
// values, and Not puts the word NOT in front of the whole membership test, so a book with either
// genre is left out.
const std::string genre_in_2 =
    "b.id IN (SELECT fm.book_id FROM book_metadata_category_mapping fm JOIN category ft ON fm.category_id = ft.id WHERE "
    "ft.name COLLATE NOCASE IN (?, ?))";
// A subquery that yields NULL when the reader has no progress row for the book, which is why
// several cases below need an IS NULL branch. The user id 7 is part of the text and not a bind, so
// it has to agree with the id that context() sets.
const std::string read_e = "(SELECT fp.read_status FROM user_book_progress fp WHERE fp.book_id = b.id AND fp.user_id = 7)";
const std::string rating_e =
    "(SELECT fp.personal_rating FROM user_book_progress fp WHERE fp.book_id = b.id AND fp.user_id = 7)";
// The inner list comes from the same visible_ids_sql the application calls, so these cases pin the
// text around it. A change inside that function alone moves both sides of the comparison and does
// not fail here.
const std::string visible_shelves =
    "SELECT fbs.book_id FROM book_shelf_mapping fbs WHERE fbs.shelf_id IN (" + core::repository::shelf::visible_ids_sql(7) +
    ")";
// Visibility is tested together with the shelf id: the id of a private shelf belonging to another
// user selects no books, because neither the owner test nor the is_public test holds.
const std::string shelf_piece =
    "b.id IN (SELECT fbs.book_id FROM book_shelf_mapping fbs JOIN shelf fs ON fbs.shelf_id = fs.id WHERE fbs.shelf_id = ? "
    "AND (fs.user_id = 7 OR COALESCE(fs.is_public, 0) = 1))";
// Takes three binds per creator: the name, then the role twice. An empty role makes the test ? =
// '' true and so switches the role comparison off, which is how a value without a role matches
// that creator in any role.
const std::string creator_piece =
    "b.id IN (SELECT ccm.book_id FROM comic_creator_mapping ccm JOIN comic_creator ccr ON ccr.id = ccm.creator_id WHERE "
    "ccr.name COLLATE NOCASE = ? AND (? = '' OR ccm.role COLLATE NOCASE = ?))";
const std::string file_type_1 =
    "b.id IN (SELECT fbf.book_id FROM book_file fbf WHERE fbf.is_book = 1 AND fbf.book_type COLLATE NOCASE IN (?))";

// The rows copy the strings above, so those must stay defined earlier in this file. Most of the
// care is in NULL: a plain NOT IN yields NULL for an unrated book and would drop it, hence the
// added IS NULL branch. UNREAD and UNSET count a missing progress row as a match, so excluding
// UNSET also excludes books never opened. Ranged facets take bucket keys, not amounts: page_count
// 0 and 6 mean 0 to 49 pages or at least 1000. The top match_score bucket ends below 101 so that a
// score of 100 falls inside.
const FacetCase facet_cases[] = {
    {"tag_and_one_condition_per_value", "tag", {"a", "b"}, MatchMode::And, {tag_in_1, tag_in_1}, {Text("a"), Text("b")}},
    {"genre_or_one_list", "genre", {"Fantasy", "Horror"}, MatchMode::Or, {genre_in_2}, {Text("Fantasy"), Text("Horror")}},
    {"genre_not", "genre", {"Fantasy", "Horror"}, MatchMode::Not, {"NOT " + genre_in_2}, {Text("Fantasy"), Text("Horror")}},
    {"series_column", "series", {"Dune"}, MatchMode::And, {"bm.series_name COLLATE NOCASE IN (?)"}, {Text("Dune")}},
    {"series_not", "series", {"Dune"}, MatchMode::Not, {"bm.series_name COLLATE NOCASE NOT IN (?)"}, {Text("Dune")}},
    {"language_or_equals_and", "language", {"en", "fr"}, MatchMode::Or, {"bm.language COLLATE NOCASE IN (?, ?)"},
     {Text("en"), Text("fr")}},
    {"library_plus_sign", "library", {"+7", "2"}, MatchMode::And, {"b.library_id IN (?, ?)"}, {Int(7), Int(2)}},
    {"age_rating_not", "age_rating", {"18"}, MatchMode::Not, {"bm.age_rating NOT IN (?)"}, {Int(18)}},
    {"personal_rating", "personal_rating", {"5"}, MatchMode::Or, {rating_e + " IN (?)"}, {Int(5)}},
    {"personal_rating_not_keeps_unrated", "personal_rating", {"5"}, MatchMode::Not,
     {"(" + rating_e + " IS NULL OR " + rating_e + " NOT IN (?))"}, {Int(5)}},
    {"published_year", "published_year", {"1999"}, MatchMode::And, {"substr(bm.published_date, 1, 4) IN (?)"}, {Text("1999")}},
    {"file_type_and", "file_type", {"epub"}, MatchMode::And, {file_type_1}, {Text("epub")}},
    {"read_status_reading", "read_status", {"reading"}, MatchMode::And, {read_e + " IN (?)"}, {Text("READING")}},
    {"read_status_unread_null_branch", "read_status", {"unread", "READ"}, MatchMode::Or,
     {"(" + read_e + " IS NULL OR " + read_e + " IN (?, ?))"}, {Text("UNREAD"), Text("READ")}},
    {"read_status_not_keeps_books_never_opened", "read_status", {"Read"}, MatchMode::Not,
     {"(" + read_e + " IS NULL OR " + read_e + " NOT IN (?))"}, {Text("READ")}},
    {"read_status_not_unread", "read_status", {"UNSET"}, MatchMode::Not, {"NOT (" + read_e + " IS NULL OR " + read_e + " IN (?))"},
     {Text("UNSET")}},
    {"shelf_status_both", "shelf_status", {"Shelved", "unshelved"}, MatchMode::And,
     {"(b.id IN (" + visible_shelves + ") OR b.id NOT IN (" + visible_shelves + "))"}, {}},
    {"shelf_status_not", "shelf_status", {"shelved"}, MatchMode::Not, {"NOT (b.id IN (" + visible_shelves + "))"}, {}},
    {"shelf_id_and_none_or", "shelf", {"5", "NONE"}, MatchMode::Or,
     {"(" + shelf_piece + " OR b.id NOT IN (" + visible_shelves + "))"}, {Int(5)}},
    {"shelf_and_each_piece", "shelf", {"5", "6"}, MatchMode::And, {shelf_piece, shelf_piece}, {Int(5), Int(6)}},
    {"shelf_magic_no_condition", "shelf", {"magic:9"}, MatchMode::And, {"1 = 0"}, {}},
    {"shelf_magic_compiled", "shelf", {"magic:12"}, MatchMode::And,
     {"b.id IN (SELECT b.id FROM book b JOIN book_metadata bm ON b.id = bm.book_id  WHERE (bm.language = ?))"}, {Text("en")}},
    {"shelf_magic_id_list", "shelf", {"magic:3"}, MatchMode::And, {"b.id IN (?, ?)"}, {Int(10), Int(11)}},
    {"shelf_magic_empty_id_list", "shelf", {"magic:4"}, MatchMode::And, {"1 = 0"}, {}},
    {"comic_creator_name_only", "comic_creator", {"Viru Zudez"}, MatchMode::And, {creator_piece},
     {Text("Viru Zudez"), Text(""), Text("")}},
    {"comic_creator_role", "comic_creator", {"Viru Zudez:writer", "Ann: coverArtist"}, MatchMode::Or,
     {"(" + creator_piece + " OR " + creator_piece + ")"},
     {Text("Viru Zudez"), Text("WRITER"), Text("WRITER"), Text("Ann"), Text("COVER_ARTIST"), Text("COVER_ARTIST")}},
    {"comic_creator_leading_colon_is_name", "comic_creator", {" :x "}, MatchMode::Not, {"NOT (" + creator_piece + ")"},
     {Text(":x"), Text(""), Text("")}},
    {"page_count_buckets", "page_count", {"0", "6"}, MatchMode::And,
     {"((bm.page_count >= 0 AND bm.page_count < 50) OR bm.page_count >= 1000)"}, {}},
    {"amazon_rating_half_bound_not", "amazon_rating", {"4"}, MatchMode::Not,
     {"NOT COALESCE(((bm.amazon_rating >= 4 AND bm.amazon_rating < 4.5)), 0)"}, {}},
    {"file_size_any_file", "file_size", {"7"}, MatchMode::Or,
     {"b.id IN (SELECT rf.book_id FROM book_file rf WHERE rf.is_book = 1 AND (rf.file_size_kb >= 5242880))"}, {}},
    {"file_size_not", "file_size", {"1"}, MatchMode::Not,
     {"b.id NOT IN (SELECT rf.book_id FROM book_file rf WHERE rf.is_book = 1 AND ((rf.file_size_kb >= 1024 AND "
      "rf.file_size_kb < 10240)))"},
     {}},
    {"match_score_top_includes_100", "match_score", {"0"}, MatchMode::And,
     {"((b.metadata_match_score >= 95 AND b.metadata_match_score < 101))"}, {}},
};

// The reader and magic shelves that both tables refer to. Magic shelves arrive already resolved,
// either as a compiled filter or as a list of book ids, and a key found in neither map is the
// "Invalid magic shelf id" error case.
BrowseContext context() {
    BrowseContext ctx;
    ctx.user_id = 7;
    // A compiled filter without a condition must give 1 = 0, so the shelf matches no book. Adding
    // nothing instead would make it match every book.
    ctx.magic_shelf_filters["magic:9"] = MagicShelfFilterSql{"", {}, std::nullopt};
    // The filter brings its own bind, which has to enter the list at the point where its condition
    // enters the text.
    ctx.magic_shelf_filters["magic:12"] = MagicShelfFilterSql{"", {Text("en")}, "bm.language = ?"};
    ctx.magic_shelf_book_ids["magic:3"] = shelf_book_ids({10, 11});
    // An empty list is a known shelf without books: it gives 1 = 0 and no binds, unlike an unknown
    // shelf, which is an error.
    ctx.magic_shelf_book_ids["magic:4"] = shelf_book_ids({});
    return ctx;
}

class FacetSql : public ::testing::TestWithParam<FacetCase> {};

TEST_P(FacetSql, TextAndBinds) {
    const FacetCase& c = GetParam();
    // Both lists start with an entry, so the comparison also shows that facet_condition appends
    // and leaves earlier conditions and binds in place. Callers stack several facets into the same
    // two lists.
    Texts conditions{"existing"};
    Binds binds{Int(1)};
    facet_condition(context(), c.key, c.values, c.mode, conditions, binds);
    Texts want_conditions{"existing"};
    want_conditions.insert(want_conditions.end(), c.conditions.begin(), c.conditions.end());
    Binds want_binds{Int(1)};
    want_binds.insert(want_binds.end(), c.binds.begin(), c.binds.end());
    // Whole vectors are compared, so a surplus condition or a changed order fails as surely as
    // different text.
    EXPECT_EQ(conditions, want_conditions);
    EXPECT_EQ(binds, want_binds);
}

// The lambda turns the case name into the test name, giving for example
// Facets/FacetSql.TextAndBinds/genre_not, which can be passed to --gtest_filter to run one row.
INSTANTIATE_TEST_SUITE_P(Facets, FacetSql, ::testing::ValuesIn(facet_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The message is the complete payload, with the value repeated exactly as it was given. For the
// age rating " 3" that leaves two spaces after the colon.
struct ErrorCase {
    const char* name;
    const char* key;
    Texts values;
    const char* message;
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

// Numbers must be consumed whole: "3x", a lone "-" and " 3" are refused, though "+7" is accepted
// in the table above. Twenty nines exceed the 64-bit range and must be an error, not a wrapped id.
// The magic: prefix is matched in lower case, so "Magic:3" is read as a shelf id and fails as one.
// A key that is not in the list of facets ends in an error before any SQL is built from it.
const ErrorCase error_cases[] = {
    {"unknown_key", "title", {"x"}, "Unknown facet: title"},
    {"hostile_key", "tag) OR 1=1 --", {"x"}, "Unknown facet: tag) OR 1=1 --"},
    {"library_not_a_number", "library", {"3x"}, "Invalid library facet value: 3x"},
    {"library_lone_sign", "library", {"-"}, "Invalid library facet value: -"},
    {"library_overflow", "library", {"99999999999999999999"}, "Invalid library facet value: 99999999999999999999"},
    {"age_rating_blank", "age_rating", {" 3"}, "Invalid age_rating facet value:  3"},
    {"personal_rating", "personal_rating", {"five"}, "Invalid personal_rating facet value: five"},
    {"published_year_short", "published_year", {"199"}, "Invalid published_year facet value: 199"},
    {"published_year_long", "published_year", {"19999"}, "Invalid published_year facet value: 19999"},
    {"published_year_not_ascii_digits", "published_year", {"１９９"}, "Invalid published_year facet value: １９９"},
    {"read_status", "read_status", {"finished"}, "Invalid read_status facet value: finished"},
    {"shelf_status", "shelf_status", {"on"}, "Invalid shelf_status facet value: on"},
    {"shelf_magic_case_is_an_id", "shelf", {"Magic:3"}, "Invalid shelf facet value: Magic:3"},
    {"shelf_empty", "shelf", {""}, "Invalid shelf facet value: "},
    {"shelf_unknown_magic", "shelf", {"magic:77"}, "Invalid magic shelf id: magic:77"},
    {"bucket_key", "page_count", {"7"}, "Invalid page_count facet value: 7"},
    {"bucket_key_exact", "goodreads_rating", {" 1"}, "Invalid goodreads_rating facet value:  1"},
};

class FacetError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(FacetError, IsABadRequestNamingTheValue) {
    const ErrorCase& c = GetParam();
    Texts conditions;
    Binds binds;
    // FAIL() returns from the test when nothing was thrown. An exception of another type is not
    // caught here and reaches GoogleTest, which reports it as a failure too.
    try {
        facet_condition(context(), c.key, c.values, MatchMode::And, conditions, binds);
        FAIL() << "no error";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.kind(), ApiErrorKind::BadRequest);
        EXPECT_EQ(e.payload(), c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(Facets, FacetError, ::testing::ValuesIn(error_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Turns the outcome of a call into one string, so a single EXPECT_EQ checks that it threw, that
// the kind was BadRequest and what the payload said. A call that succeeds gives "ok", and another
// kind of error gets a prefix that no expected message has.
std::string bad_request_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const ApiError& e) {
        return e.kind() == ApiErrorKind::BadRequest ? e.payload() : "not a bad request: " + e.text();
    }
    return "ok";
}

TEST(ParseFacets, KeyValueForms) {
    // Each item is trimmed as a whole and then split at its first colon, so "shelf:magic:12" keeps
    // "magic:12" as its value. Blanks after the colon belong to the value: "tag: y" gives " y". An
    // item of blanks alone is skipped without an error.
    const FacetMap m = parse_facets({" tag:x ", "genre:Science Fiction", "shelf:magic:12", "tag: y", "  ", "tag:x"});
    // The second tag:x selects nothing more and is kept once.
    EXPECT_EQ(m, (FacetMap{{"genre", {"Science Fiction"}}, {"shelf", {"magic:12"}}, {"tag", {"x", " y"}}}));
    EXPECT_EQ(bad_request_of([] { parse_facets({"genre:"}); }), "Facet must be in key:value form: genre:");
    EXPECT_EQ(bad_request_of([] { parse_facets({":Fantasy"}); }), "Facet must be in key:value form: :Fantasy");
    // Without a colon the item is refused, and the message shows it after trimming.
    EXPECT_EQ(bad_request_of([] { parse_facets({" genre "}); }), "Facet must be in key:value form: genre");
    // Facet keys are compared with case, unlike the match mode words below.
    EXPECT_EQ(bad_request_of([] { parse_facets({"Genre:Fantasy"}); }), "Unknown facet: Genre");
    EXPECT_EQ(bad_request_of([] { parse_facets({"tag' OR '1:x"}); }), "Unknown facet: tag' OR '1");
}

// Blanks and case are ignored, and a missing or unknown word falls back to And. An unknown sort
// key is an error by contrast.
TEST(ParseMatchMode, Words) {
    EXPECT_EQ(parse_match_mode(" OR "), MatchMode::Or);
    EXPECT_EQ(parse_match_mode("Not"), MatchMode::Not);
    EXPECT_EQ(parse_match_mode("and"), MatchMode::And);
    EXPECT_EQ(parse_match_mode("xor"), MatchMode::And);
    EXPECT_EQ(parse_match_mode(std::nullopt), MatchMode::And);
}

TEST(ParseSort, KeysAndErrors) {
    using Keys = std::vector<SortKey>;
    // The id key is added at the end of every parsed sort. It breaks ties between equal titles or
    // dates, so the order is total and pages cut from it neither repeat nor skip a book.
    EXPECT_EQ(parse_sort(std::nullopt), (Keys{{"id", false}}));
    EXPECT_EQ(parse_sort("  "), (Keys{{"id", false}}));
    EXPECT_EQ(parse_sort("-addedOn, title"), (Keys{{"addedOn", true}, {"title", false}, {"id", false}}));
    // A key counts once, where it first appears and in that direction.
    EXPECT_EQ(parse_sort("- random,title,-title, random"), (Keys{{"random", true}, {"title", false}, {"id", false}}));
    // Runs through 29 keys again and again until 400 are written, with a minus on the odd
    // positions. Because 29 is odd, the second round asks for each key in the opposite direction:
    // key 0 comes back at i = 29 with a minus. The first mention wins, so 371 repeats are dropped.
    std::string every;
    for (int i = 0; i < 400; ++i) every += std::string(i ? "," : "") + (i % 2 ? "-" : "") + std::string(sort_keys()[i % 29]);
    const Keys all = parse_sort(every);
    // 29 different keys and the closing id.
    ASSERT_EQ(all.size(), 30u);
    EXPECT_EQ(all[28], (SortKey{"random", false}));
    EXPECT_EQ(all[1], (SortKey{"title", true}));
    // An empty key quotes the whole text, since there is no key to name, while an unknown key is
    // named without its minus. The id is refused as a request although it is added to every sort.
    const std::pair<const char*, const char*> errors[] = {
        {"title,,addedOn", "Empty sort key in: title,,addedOn"},
        {"title,", "Empty sort key in: title,"},
        {"-", "Empty sort key in: -"},
        {"id", "Unknown sort key: id"},
        {"-Title", "Unknown sort key: Title"},
        {"title; DROP TABLE book", "Unknown sort key: title; DROP TABLE book"},
        {"bm.title", "Unknown sort key: bm.title"},
        {"title DESC", "Unknown sort key: title DESC"},
    };
    for (const auto& [text, message] : errors) EXPECT_EQ(bad_request_of([&] { parse_sort(text); }), message) << text;
}

TEST(SortSql, OrderByAndJoins) {
    BrowseContext ctx;
    ctx.user_id = 3;
    auto jc = join_clauses(parse_sort("title"), ctx);
    EXPECT_EQ(jc.order_by, "bm.title COLLATE NOCASE ASC, b.id ASC");
    // Title comes from bm, which the query's own FROM clause supplies, so this sort adds no join.
    EXPECT_EQ(jc.joins, "");
    jc = join_clauses(parse_sort("-readingProgress"), ctx);
    EXPECT_TRUE(jc.joins.starts_with("LEFT JOIN user_book_progress ubp ON b.id = ubp.book_id AND ubp.user_id = 3 "));
    EXPECT_NE(jc.order_by.find("ufp.user_id = 3), 0)) DESC, b.id ASC"), std::string::npos) << jc.order_by;
    // ORDER BY follows the order of the request, path first and then author, but the joins have an
    // order of their own with the authors ahead of the file. The two checks below pin both.
    jc = join_clauses(parse_sort("filePath,author"), ctx);
    const auto authors = jc.joins.find(") sa ON sa.book_id = b.id ");
    const auto file = jc.joins.find("LEFT JOIN book_file pf ON pf.id = pfi.id");
    ASSERT_NE(authors, std::string::npos);
    ASSERT_NE(file, std::string::npos);
    EXPECT_LT(authors, file);
    EXPECT_TRUE(jc.order_by.ends_with("COLLATE NOCASE ASC, sa.names COLLATE NOCASE ASC, b.id ASC")) << jc.order_by;
    // The first 40 characters reach just past the second column and show the shape without
    // repeating the whole list of locks.
    EXPECT_EQ(sort_expression("locked", ctx).sql.substr(0, 40), "(bm.title_locked AND bm.subtitle_locked ");
    // sort_expression knows id even though parse_sort refuses it, because the closing key passes
    // through here too.
    EXPECT_EQ(sort_expression("id", ctx).sql, "b.id");
}

TEST(SortSql, RandomMultiplier) {
    // A seed that is 0 modulo 4294967291 must not give the multiplier 0: every book would then get
    // the value 0 and the order would fall back to plain ids. Both 0 and the modulus itself
    // therefore give 2654435761.
    EXPECT_EQ(random_multiplier(0), 2654435761u);
    EXPECT_EQ(random_multiplier(4294967291), 2654435761u);
    // Negative seeds are brought into the range from 0 up, so -1 is the same as the modulus less
    // one.
    EXPECT_EQ(random_multiplier(-1), random_multiplier(4294967290));
    EXPECT_EQ(random_multiplier(1), 2654435761u % 4294967291u);
    BrowseContext ctx;
    ctx.random_seed = 0;
    // With this multiplier book 1 sorts at 2654435761 and book 2 at 5308871522 - 4294967291 =
    // 1013904231, so book 2 comes first. The same seed gives the same order on every page.
    EXPECT_EQ(sort_expression("random", ctx).sql, "((b.id * 2654435761) % 4294967291)");
}

TEST(FacetCountSql, ExpressionsAndLabels) {
    const BrowseContext ctx = context();
    // The CASE yields the bucket key that the page_count facet takes back as its value. Lower
    // bounds are inclusive and upper ones exclusive, so 50 pages belong to bucket 1. There is no
    // ELSE, so a book without a page count gets NULL.
    EXPECT_EQ(facet_count_expression(ctx, "page_count").value,
              "CASE WHEN (bm.page_count >= 0 AND bm.page_count < 50) THEN '0' WHEN (bm.page_count >= 50 AND bm.page_count < "
              "100) THEN '1' WHEN (bm.page_count >= 100 AND bm.page_count < 200) THEN '2' WHEN (bm.page_count >= 200 AND "
              "bm.page_count < 400) THEN '3' WHEN (bm.page_count >= 400 AND bm.page_count < 600) THEN '4' WHEN "
              "(bm.page_count >= 600 AND bm.page_count < 1000) THEN '5' WHEN bm.page_count >= 1000 THEN '6' END");
    // A book can have several files, so books are counted and not joined rows: two files in one
    // size bucket count once.
    EXPECT_EQ(facet_count_expression(ctx, "file_size").count, "COUNT(DISTINCT b.id)");
    EXPECT_EQ(facet_count_expression(ctx, "shelf").joins,
              "JOIN book_shelf_mapping fbs ON fbs.book_id = b.id JOIN shelf fs ON fs.id = fbs.shelf_id AND fs.id IN (" +
                  core::repository::shelf::visible_ids_sql(7) + ") ");
    // A tag is a good key for filtering but has no count expression here, so it is refused in the
    // same way as an unknown key.
    for (const char* key : {"sort", "title", "tag", "x; DROP TABLE book"}) {
        EXPECT_EQ(bad_request_of([&] { facet_count_expression(ctx, key); }), std::string("Facet has no counts: ") + key);
    }
    EXPECT_EQ(age_rating_label("age_rating", "12"), "12+");
    EXPECT_EQ(age_rating_label("age_rating", "0"), "All Ages");
    EXPECT_EQ(age_rating_label("match_score", "6"), "Poor (0\u201329%)");
    // A bucket key that does not exist has no label, and the answer is nullopt and not an error.
    EXPECT_EQ(age_rating_label("page_count", "9"), std::nullopt);
    // Labels are looked up by the exact stored key, although the shelf_status filter accepts
    // "Shelved" in any case.
    EXPECT_EQ(age_rating_label("shelf_status", "Shelved"), std::nullopt);
    EXPECT_EQ(age_rating_label("shelf_status", "unshelved"), "Unshelved");
    EXPECT_EQ(age_rating_label("tag", "x"), std::nullopt);
}

TEST(SqlText, Helpers) {
    EXPECT_EQ(placeholders(0), "");
    EXPECT_EQ(placeholders(2), "?, ?");
    // The escape character is escaped as well; left alone, the backslash in the input would act on
    // the x after it in the LIKE pattern.
    EXPECT_EQ(escape_like("50%_off\\x"), "50\\%\\_off\\\\x");
    EXPECT_EQ(escape_like("é"), "é");
    Texts conditions{"a"};
    Binds binds{Int(1)};
    // The second condition holds two placeholders, so the binds cannot be paired one to one with
    // conditions: what counts is their order over the joined text.
    append_filter(conditions, binds, SqlFilter{{"x = ?", "y = ? AND z = ?"}, {Int(2), Text("s"), Int(3)}});
    EXPECT_EQ(conditions, (Texts{"a", "x = ?", "y = ? AND z = ?"}));
    EXPECT_EQ(binds, (Binds{Int(1), Int(2), Text("s"), Int(3)}));
    // A filter without conditions must not leave its binds behind. A stray 9 would have no
    // placeholder, and each later value would move to the wrong one.
    append_filter(conditions, binds, SqlFilter{{}, {Int(9)}});
    EXPECT_EQ(binds.size(), 4u);
    // The metadata join is left out when the conditions mention only b, and comes in when the
    // expression passed as second argument reads bm.
    EXPECT_EQ(from_clause({"COALESCE(b.deleted, 0) = 0"}), "FROM book b");
    EXPECT_EQ(from_clause({"COALESCE(b.deleted, 0) = 0"}, "substr(bm.published_date, 1, 4)"),
              "FROM book b JOIN book_metadata bm ON b.id = bm.book_id");
}

TEST(SqlText, LongIdListsBindOneJsonArray) {
    // One id more than the limit for separate placeholders. The list runs from -3 to 497, which is
    // 501 ids, so the limit is 500, and the negative ids show that signs are written.
    std::vector<std::int64_t> ids(max_listed_ids + 1);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int64_t>(i) - 3;
    Binds binds;
    // Past the limit the ids travel as one JSON text that json_each unfolds, so the number of
    // binds no longer grows with the list. The flag true asks for the negated form.
    EXPECT_EQ(id_in_list("b.id", ids, true, binds), "b.id NOT IN (SELECT value FROM json_each(?))");
    ASSERT_EQ(binds.size(), 1u);
    const auto& text = std::get<std::string>(binds[0]);
    EXPECT_TRUE(text.starts_with("[-3,-2,-1,0,1,")) << text.substr(0, 20);
    EXPECT_TRUE(text.ends_with(",497]"));
}

}  // namespace
}  // namespace folioark::core::query
