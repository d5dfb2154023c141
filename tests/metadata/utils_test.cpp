#include "metadata/providers/audible/search_query.hpp"
#include "metadata/utils/utils.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace folioark::metadata::utils {
namespace {

TEST(ProviderUtils, DigitsAndNumbers) {
    EXPECT_EQ(digits_only("978-0-306-40615-7"), "9780306406157");
    EXPECT_EQ(digits_only("0-8044-2957-X"), "080442957");
    EXPECT_EQ(digits_only("٣٤ ab"), "");  // Arabic-Indic digits are not ASCII digits
    EXPECT_EQ(parse_digits(" 1,234 pages "), 1234);
    EXPECT_EQ(parse_digits("2147483647"), 2147483647);
    EXPECT_EQ(parse_digits("2147483648"), std::nullopt);
    EXPECT_EQ(parse_digits("none"), std::nullopt);
}

TEST(ProviderUtils, IsbnConversions) {
    struct Case {
        const char* name;
        const char* in;
        std::optional<std::string> out;
    };
    const Case to13[] = {
        {"hyphenated", "0-306-40615-2", "9780306406157"},
        {"check character X is not examined", "0-8044-2957-X", "9780804429573"},
        {"any tenth ASCII character", "030640615?", "9780306406157"},
        {"no-break spaces are separators", "0\u00a0306\u00a040615\u00a02", "9780306406157"},
        {"eight digits", "03064061", std::nullopt},
        {"letter among the first nine", "03064O6152", std::nullopt},
    };
    for (const auto& c : to13) EXPECT_EQ(isbn10_to_isbn13(c.in), c.out) << c.name;
    const Case to10[] = {
        {"hyphenated", "978-0-306-40615-7", "0306406152"},
        {"remainder 1 gives X", "9780804429573", "080442957X"},
        {"wrong check digit is not noticed", "9780306406150", "0306406152"},
        {"979 has no ISBN-10", "9791034305690", std::nullopt},
        {"twelve digits", "978030640615", std::nullopt},
    };
    for (const auto& c : to10) EXPECT_EQ(isbn13_to_isbn10(c.in), c.out) << c.name;
    EXPECT_EQ(isbn13_to_isbn10(*isbn10_to_isbn13("080442957X")), "080442957X");
}

TEST(ProviderUtils, NormalizeLanguage) {
    struct Case {
        const char* in;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {"en-US", "en"},     {"pt_BR", "pt"},       {"ENG", "en"},        {"ger", "ger"},
        {"German", "de"},    {"Deutsch", "de"},     {"Français", "fr"},   {"suomi", "fi"},
        {"niemiecki", "de"}, {"日本語", "ja"},      {"Greek", "greek"},   {"xx-YY", "xx-yy"},
        {"-en", "-en"},      {"  ", std::nullopt},  {" polski ", "pl"},   {"Modern Greek", "el"},
        {"ПОЛЬСКИЙ", "pl"},  {"zh-Hant-TW", "zh"},  {"Chinese", "zh"},    {"fra", "fr"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_language(c.in), c.out) << c.in;
}

TEST(ProviderUtils, LanguageCodeFromTextTakesTheFirstEntryInTableOrder) {
    // A language without a two-letter code that comes first with the name wins, and gives none.
    EXPECT_EQ(language_code_from_text("tonga"), std::nullopt);
    EXPECT_EQ(language_code_from_text("shqip"), std::nullopt);
    EXPECT_EQ(language_code_from_text("tshiluba"), std::nullopt);
    EXPECT_EQ(language_code_from_text("isindebele"), "nr");
    EXPECT_EQ(language_code_from_text("malay"), "ms");
    EXPECT_EQ(language_code_from_text("tog"), std::nullopt);  // three letters without a two-letter code
}

TEST(ProviderUtils, HtmlToText) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"<p>One</p><p>Two &amp; three</p>", "OneTwo & three"},
        {"plain text", "plain text"},
        {"a\r\nb\rc", "a\nb\nc"},
        {"<b>bold</b> <!-- note --> <i>it</i>", "bold  it"},
        {"&lt;p&gt; stays text", "<p> stays text"},
        {"<title>In body</title>", "In body"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(html_to_text(c.in), c.out) << c.in;
}

TEST(ProviderUtils, TitleOrFileName) {
    BookQuery q;
    EXPECT_EQ(title_or_file_name(q), std::nullopt);
    q.file_name = "x.epub";
    EXPECT_EQ(title_or_file_name(q), "x.epub");
    q.title = "   ";
    EXPECT_EQ(title_or_file_name(q), std::nullopt) << "a blank title does not fall back to the file name";
    q.title = " Dawn ";
    EXPECT_EQ(title_or_file_name(q), " Dawn ");
}

TEST(ProviderUtils, Encodings) {
    EXPECT_EQ(percent_encode("Chłopi a~b*c"), "Ch%C5%82opi%20a~b%2Ac");
    EXPECT_EQ(form_encode("intitle:a b~*"), "intitle%3Aa+b%7E*");
}

TEST(ProviderUtils, TransientErrors) {
    using E = http::FetchError;
    struct Case {
        const char* name;
        E error;
        bool transient;
    };
    const Case cases[] = {
        {"connection failure", E(E::Kind::connect, E::Phase::request, "x"), true},
        {"time-out", E(E::Kind::timeout, E::Phase::request, "x"), true},
        {"reset", E(E::Kind::transport, E::Phase::request, "x", ECONNRESET), true},
        {"aborted", E(E::Kind::transport, E::Phase::body, "x", ECONNABORTED), true},
        {"not connected", E(E::Kind::transport, E::Phase::request, "x", ENOTCONN), true},
        {"other os error", E(E::Kind::transport, E::Phase::request, "x", EPIPE), false},
        {"bad request", E(E::Kind::build_request, E::Phase::request, "x"), false},
        {"too large", E(E::Kind::too_large, E::Phase::body, "x"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_transient_error(c.error), c.transient) << c.name;
}

TEST(AudibleSearchText, CleanWordsAndQuery) {
    using providers::audible::build_search_query;
    using providers::audible::clean_search_words;
    EXPECT_EQ(clean_search_words("  The Glass Orchard: Part One, Revised  "), "The Glass Orchard Part One Revised");
    EXPECT_EQ(clean_search_words("!!!"), "");
    EXPECT_EQ(clean_search_words("Żółć café"), "Żółć café");

    BookQuery book;
    book.title = "Orchard";
    book.authors = {"Ilse Varnow", "Tom Reel"};
    FetchMetadataRequest request;
    EXPECT_EQ(build_search_query(book, request), "Orchard Ilse Varnow");
    request.title = "";
    book.file_name = "orchard.part2.epub";
    EXPECT_EQ(build_search_query(book, request), "orchard part2 Ilse Varnow");
    request.title = "!!!";
    EXPECT_EQ(build_search_query(book, request), "Ilse Varnow") << "a title that cleans to nothing keeps no file name";
    EXPECT_EQ(build_search_query(BookQuery{}, FetchMetadataRequest{}), std::nullopt);
}

}  // namespace
}  // namespace folioark::metadata::utils
