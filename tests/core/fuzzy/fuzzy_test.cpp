/*
 * Checks the text folding behind the full-text search and the three ways a typed query becomes an
 * FTS5 expression: quoted prefixes, quoted whole words, or the reader's own syntax with folded
 * words. The string results come first, from tables of worked examples. The last test then runs
 * the prefix form against a migrated catalogue, to show that the expressions find the intended
 * rows.
 */
#include "core/fuzzy/fuzzy.hpp"

#include "core/db/connection.hpp"
#include "core/db/migrator.hpp"
#include "../db/db_test_support.hpp"
#include "support/fresh_catalogue.hpp"

#include <gtest/gtest.h>

namespace folioark::core::fuzzy {
namespace {

struct Case {
    const char* why;
    std::string input;
    std::string folded;
};

TEST(StripDiacritics, WorkedExamples) {
    // The order of the steps shows in the results. Special letters are spelled out before
    // lower-casing, so a capital sharp s ends as the small one and not as "ss". They are also
    // spelled out before accents are split off, so an o with stroke and acute loses only the
    // acute.
    const Case cases[] = {
        {"ligature, double space, sharp s", "\u00c6r\u00f8  Stra\u00dfe", "aero strasse"},
        {"accents and dropped punctuation", "Les \u00c9toiles: Tome 1!", "les etoiles: tome 1"},
        {"tabs and no-break space around stroked letters", "\t\u0141\u00f3d\u017a\t\u017b\u00f3\u0142w\u00a0", "lodz zolw"},
        {"ampersand goes, spaces collapse", "Salt & Pepper", "salt pepper"},
        {"slash joins words", "AC/DC", "acdc"},
        {"plus stays", "R&D / Q+A", "rd q+a"},
        {"apostrophes stay", "Rock'N'Roll", "rock'n'roll"},
        {"dot above is a combining mark", "\u0130stanbul", "istanbul"},
        {"capital sharp s lower-cases after step one", "STRA\u1E9EE", "stra\u00dfe"},
        {"capital sigma never takes the final form", "\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c3"},
        {"empty", "", ""},
        {"white space only", " \t\n\u3000", ""},
        {"symbols only", "!\"$%&*/<=>?@^_`|~", ""},
        {"ligature fi is no canonical decomposition", "\ufb01ne", "\ufb01ne"},
        {"full-width capitals become full-width small letters", "\uff21\uff22", "\uff41\uff42"},
        {"voiced kana keeps its combining mark", "\u304c", "\u304b\u3099"},
        {"marks outside the block survive", "a\u1dc0", "a\u1dc0"},
        {"hangul becomes conjoining jamo", "\ud55c", "\u1112\u1161\u11ab"},
        {"underscore joins words", "under_score", "underscore"},
        {"unit separator is no white space", "a\u001fb", "a\u001fb"},
        {"o with stroke and acute keeps its stroke", "\u01fe\u01ff", "\u00f8\u00f8"},
        {"ae with macron keeps the ligature", "\u01e2\u01fd", "\u00e6\u00e6"},
        {"next line is white space", "a\u0085b", "a b"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_diacritics(c.input), c.folded) << c.why;
}

TEST(StripDiacritics, FoldingTwiceCanChangeTheResult) {
    // The first pass removes the acute and leaves a plain stroked o, which only a second pass
    // spells as "o". Text that is already folded must therefore not be folded again if it is to
    // match text folded once.
    const std::string once = strip_diacritics("\u01fe");
    EXPECT_EQ(once, "\u00f8");
    EXPECT_EQ(strip_diacritics(once), "o");
}

TEST(FtsMatchExpression, GroupsEveryTermAsAQuotedPrefix) {
    // The star stands outside the quotes, where FTS5 reads it as a prefix mark; inside them it
    // would be part of the string. Terms side by side are joined by an implicit AND, and the
    // parentheses keep the group whole inside a larger expression.
    EXPECT_EQ(fts_match_expression("Winter  Tide!"), "(\"winter\"* \"tide\"*)");
    // With no word left there is no expression at all, and the caller has to handle that case,
    // since FTS5 rejects an empty one.
    EXPECT_EQ(fts_match_expression("?!"), std::nullopt);
    EXPECT_EQ(fts_match_expression(""), std::nullopt);
}

// A reader's query keeps its query syntax while its words fold as the stored search text does:
// without the fold "Sørensen" never meets the stored "sorensen"; folding it whole would drop
// the quotes and stars and lower the operators into plain words.
TEST(FoldFtsQuery, FoldsTheWordsAndKeepsTheSyntax) {
    // Capital AND, OR and NOT are operators only outside quotes: Dune AND Ærø keeps its AND, while
    // the same word in a quoted phrase is lowered with the rest.
    const struct {
        const char* why;
        const char* query;
        const char* folded;
    } cases[] = {
        {"a special letter spelled out", "Sørensen", "sorensen"},
        {"capitals and accents", "ÆRØ Straße Łódź", "aero strasse lodz"},
        {"a phrase keeps its quotes", "\"Les Étoiles\"", "\"les etoiles\""},
        {"a prefix keeps its star", "Sør*", "sor*"},
        {"a caret stays", "^Dune", "^dune"},
        {"operators stay capitals", "Dune AND Ærø OR NOT x", "dune AND aero OR NOT x"},
        {"an operator word in a phrase is a word", "\"War AND Peace\"", "\"war and peace\""},
        {"column filters and groups stay", "title:(Sørensen OR Tide)", "title:(sorensen OR tide)"},
        {"white space collapses", "  a\t\tb  ", "a b"},
        {"symbols of the fold still go", "Salt & Pepper", "salt pepper"},
    };
    for (const auto& c : cases) EXPECT_EQ(fold_fts_query(c.query), c.folded) << c.why;
}

TEST(FtsWordTerms, EveryFoldedWordIsOneQuotedTerm) {
    // There is no star here, so a term matches whole words only. The quotes keep FTS5 from reading
    // the hyphen and the apostrophe as syntax.
    EXPECT_EQ(fts_word_terms("Jean-Luc O'Brien"), "\"jean-luc\" \"o'brien\"");
    // The fold drops the stray quote before the terms are quoted, so it cannot open a string that
    // never ends.
    EXPECT_EQ(fts_word_terms("C++ \"unbalanced"), "\"c++\" \"unbalanced\"");
    EXPECT_EQ(fts_word_terms("&& !"), std::nullopt);
}

// Every term is required, wherever it occurs: a title word with a description word matches,
// and a word found only in the publisher, the narrator or the description matches too.
TEST(FtsMatchExpression, EveryTermIsRequiredInAnyIndexedColumn) {
    // Declared before the connection, so the connection is closed before the directory goes.
    db::testing::TempDir dir;
    db::Connection c(db::ConnectionOptions{::folioark::testing::fresh_catalogue(dir.file("folioark.db"))});
    db::apply_migrations(c, db::embedded_migrations());
    // The word "tide" is placed in a title, a description and a publisher, in books 1, 2 and 3,
    // and book 4 is found only by its narrator.
    c.execute_script(
        "INSERT INTO library (id, name, icon) VALUES (1, 'L', 'i');"
        "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, 'p');"
        "INSERT INTO book (id, library_id, library_path_id) VALUES (1, 1, 1), (2, 1, 1), (3, 1, 1);"
        "INSERT INTO book (id, library_id, library_path_id) VALUES (4, 1, 1);"
        "INSERT INTO book_metadata (book_id, title, description, publisher, narrator) VALUES"
        " (1, 'Winter Tide', NULL, NULL, NULL), (2, 'Winter', 'a tide of ice', NULL, NULL),"
        " (3, 'Summer', NULL, 'Tide Press', NULL), (4, 'Autumn', NULL, NULL, 'Ada Quillfeather');");
    // Dereferences the result unchecked, so a query passed here must keep at least one word after
    // folding. The rowids are compared with the book ids inserted above.
    const auto hits = [&](std::string_view query) {
        return c.fetch_all<std::int64_t>(
            "SELECT rowid FROM book_metadata_fts WHERE book_metadata_fts MATCH ? ORDER BY rowid", *fts_match_expression(query));
    };
    // Book 2 has one word in its title and the other in its description and still matches. Book 3
    // has "Tide" but not "Winter", so it is left out.
    EXPECT_EQ(hits("winter tide"), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(hits("tide"), (std::vector<std::int64_t>{1, 2, 3}));
    // The term becomes "win"*, which reaches "winter" in both titles.
    EXPECT_EQ(hits("win"), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(hits("ice"), std::vector<std::int64_t>{2});             // description only
    EXPECT_EQ(hits("press"), std::vector<std::int64_t>{3});           // publisher only
    EXPECT_EQ(hits("quillfeather"), std::vector<std::int64_t>{4});    // narrator only
    EXPECT_EQ(hits("summer press"), std::vector<std::int64_t>{3});    // title and publisher together
}

}  // namespace
}  // namespace folioark::core::fuzzy
