/*
 * Pins down how compute_sort_name turns a display name into "Family, Given Suffix", mostly through
 * a table of inputs and exact results. Further tests cover the length limit and the word sets
 * behind titles, suffixes and corporate names.
 */
#include "core/repository/author_sort_name.hpp"

#include <gtest/gtest.h>

namespace folioark::core::repository::author {
namespace {

struct Case {
    const char* why;
    std::string name;
    std::string sort;
};

// Trace of "Dr. Elias Varnholt Jr.": the leading title is dropped, the trailing suffix set aside,
// and of the remaining "Elias Varnholt" the last word moves to the front, giving "Varnholt, Elias"
// and then " Jr.". A corporate word anywhere returns the name with its order and spacing
// unchanged, and so do names made of titles or suffixes alone.
TEST(AuthorSortName, WorkedExamples) {
    const Case cases[] = {
        {"family name first", "Marta Quill", "Quill, Marta"},
        {"extra spaces everywhere", "  Marta   Quill  ", "Quill, Marta"},
        {"one word", "Orvane", "Orvane"},
        {"title dropped, suffix kept", "Dr. Elias Varnholt Jr.", "Varnholt, Elias Jr."},
        {"two titles, dotted suffix", "Prof. DR Ilse Brandvold Ph.D.", "Brandvold, Ilse Ph.D."},
        {"roman numeral suffix", "Tobias Fenwick-Ardle III", "Fenwick-Ardle, Tobias III"},
        {"two suffixes", "Sera Lind Jr. Sr.", "Lind, Sera Jr. Sr."},
        {"one core token after a title", "Mr. Pemberly", "Pemberly"},
        {"one core token before a suffix", "Pemberly II", "Pemberly II"},
        {"particles stay with the given names", "Anneke van Dorsten", "Dorsten, Anneke van"},
        {"corporate word at the end", "Hollow Creek Writers Society", "Hollow Creek Writers Society"},
        {"corporate test before suffix test", "Lantern Press Inc.", "Lantern Press Inc."},
        {"corporate word first", "Society of Lamplighters", "Society of Lamplighters"},
        {"corporate name keeps inner spacing", "The   Committee", "The   Committee"},
        {"only titles", "Dr. Prof.", "Dr. Prof."},
        {"only suffixes", "Jr. Sr.", "Jr. Sr."},
        {"a comma is not special", "Quill, Marta", "Marta, Quill,"},
        {"empty", "", ""},
        {"white space only", " \t\u00a0", ""},
        {"a lone title stays", "Dr.", "Dr."},
        {"I as last token is a suffix", "Henrika Salo I", "Salo, Henrika I"},
        {"I in the middle is a name part", "Anna I Vell", "Vell, Anna I"},
        {"a title not at the front stays", "Anna Dr. Vell", "Vell, Anna Dr."},
        {"titles match in any case", "MRS Anna Vell", "Vell, Anna"},
        {"two dots are no title", "Ms.. Anna Vell", "Vell, Ms.. Anna"},
        {"suffix with a comma attached is no suffix", "Anna Vell Jr.,", "Jr.,, Anna Vell"},
        {"P.h.D. is no suffix", "Anna Vell P.h.D.", "P.h.D., Anna Vell"},
        {"tab, line break and no-break space separate", "Anna\tB\u00a0Vell\nIV", "Vell, Anna B IV"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, and the text in why tells which row failed.
    for (const auto& c : cases) EXPECT_EQ(compute_sort_name(c.name), c.sort) << c.why;
}

TEST(AuthorSortName, CutToTwoHundredFiftyFiveCharactersNotBytes) {
    // 300 two-byte letters in the family name.
    std::string family;
    for (int i = 0; i < 300; ++i) family += "\u00e9";
    const std::string sort = compute_sort_name("Anna " + family);
    // The full result would be 306 characters: 300 letters, a comma, a space and "Anna". The first
    // 255 are all two-byte letters, hence 510 bytes. A cut at 255 bytes would split a letter in
    // half.
    EXPECT_EQ(sort, family.substr(0, 255 * 2));
    EXPECT_EQ(compute_sort_name(std::string(254, 'x') + " A"), "A, " + std::string(252, 'x'));  // 257 cut to 255
    EXPECT_EQ(compute_sort_name(std::string(252, 'y') + " A"), "A, " + std::string(252, 'y'));  // exactly 255 stays
}

TEST(AuthorSortName, WordSetsHoldEachWordWithAndWithoutOneDot) {
    const auto set = build_word_set({"inc.", "Ph.D"});
    // Entries are lower-cased and only a final dot is optional, so "Ph.D" keeps its inner one.
    // This is why "Ms.." and "P.h.D." in the table above match nothing.
    EXPECT_EQ(set, (std::unordered_set<std::string>{"inc", "inc.", "ph.d", "ph.d."}));
    // These totals change when a word is added or removed, so the lists and this test must be
    // edited together.
    EXPECT_EQ(sort_name_word_sets().titles.size(), 10u);
    EXPECT_EQ(sort_name_word_sets().suffixes.size(), 26u);
    EXPECT_EQ(sort_name_word_sets().corporate.size(), 20u);
}

}  // namespace
}  // namespace folioark::core::repository::author
