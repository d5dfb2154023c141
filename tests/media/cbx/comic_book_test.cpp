/*
 * Pins down the rules that turn entry names into a page order and a cover, and a ComicInfo.xml
 * into book fields. The order comes from a three-way comparison of names, and the cover choice
 * returns an index into the list it was given. Which names count as junk, images or cover-like is
 * tested apart from both. The parsing tests give each call its own fresh budget and look at
 * fallbacks, at values that are dropped and at documents that are refused.
 */
#include "media/cbx/comic_book.hpp"

#include "media/fixture_path.hpp"
#include "media/test_budget.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using folioark::media::testing::fresh_budget;

namespace folioark::media::cbx {
namespace {

using testing::strings;

// Turns the chosen index back into a name. value() throws on an empty choice, so the empty list is
// tested on choose_cover directly.
std::string cover_of(std::initializer_list<const char*> names) {
    const auto list = strings(names);
    return list[choose_cover(list).value()];
}

TEST(ComicPageOrder, natural_numbers_and_folders) {
    auto names = strings({"10.jpg", "2.jpg", "1.jpg", "page10.jpg", "page9.jpg", "Chapter 10/01.jpg", "Chapter 2/01.jpg"});
    // The comparison returns a negative, zero or positive number, and a sort needs "less than":
    // with <= 0 equal names would each come before the other. Digits compare as numbers, so
    // "Chapter 2" precedes "Chapter 10", which plain text order would reverse.
    std::stable_sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return compare_page_names(a, b) < 0; });
    // A name that starts with text comes before one that starts with a number.
    EXPECT_EQ(names, strings({"Chapter 2/01.jpg", "Chapter 10/01.jpg", "page9.jpg", "page10.jpg", "1.jpg", "2.jpg", "10.jpg"}));
}

TEST(ComicPageOrder, equal_names_and_overflowing_digits) {
    // Leading zeros and letter case do not count, so different names can compare equal. The stored
    // order then has to decide, as the cover cases below show.
    EXPECT_EQ(compare_page_names("01.jpg", "1.jpg"), 0);
    EXPECT_EQ(compare_page_names("Page1.jpg", "page1.jpg"), 0);
    EXPECT_LT(compare_page_names("a1", "a1b"), 0);  // fewer chunks first
    // A run too large for 64 bits counts as 0.
    EXPECT_LT(compare_page_names("99999999999999999999999.jpg", "1.jpg"), 0);
}

TEST(ComicCoverChoice, cases) {
    EXPECT_EQ(cover_of({"001.jpg", "002.jpg", "back_cover.jpg"}), "back_cover.jpg");
    EXPECT_EQ(cover_of({"001.jpg", "Cover.JPG"}), "Cover.JPG");
    // Neither name is cover-like, so the first in page order wins, not the first stored.
    EXPECT_EQ(cover_of({"002.jpg", "001.jpg"}), "001.jpg");
    EXPECT_EQ(cover_of({"01.jpg", "1.jpg"}), "01.jpg");  // equal in the order: first stored
    EXPECT_EQ(cover_of({"1.jpg", "01.jpg"}), "1.jpg");
    EXPECT_FALSE(choose_cover({}).has_value());
}

TEST(ComicNames, cover_like) {
    struct Case {
        const char* name;
        bool cover_like;
    };
    // "folder" has to be the whole stem, so folder1 and folders fail, while "cover" and "front"
    // may go on, as in Cover01 and frontispiece. A dot or an É right before "cover" is not
    // accepted. The last literal is split in two because the c of "cover" is a hex digit and would
    // join the escape \x89.
    const Case cases[] = {{"folder.jpg", true},      {"folder1.jpg", false},   {"folders.png", false},
                          {"front_page.png", true},  {"x/Cover01.jpg", true},  {"cover", true},
                          {"cov.jpg", false},        {"frontispiece.jpg", true}, {"a/.cover.jpg", false},
                          {"\xC3\x89" "cover.jpg", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_cover_like_name(c.name), c.cover_like);
    }
}

TEST(ComicNames, junk_images_and_comic_info) {
    // A path part that starts with a dot makes the entry junk, whether it is a folder, a file or
    // the "." of "./01.jpg". __MACOSX counts at any depth shown here, and .DS_Store also counts at
    // the end of a longer name.
    for (const char* junk : {"__MACOSX/01.jpg", "Comic/__MACOSX/01.jpg", "Comic/._01.jpg", ".hidden/01.jpg", "./01.jpg",
                             "a/b.DS_Store"}) {
        SCOPED_TRACE(junk);
        EXPECT_TRUE(is_junk_entry(junk));
        EXPECT_FALSE(is_page_candidate(junk, false));
    }
    EXPECT_FALSE(is_junk_entry("Comic/01.jpg"));
    for (const char* image : {"a.JPG", "b.jpeg", "c.Png", "d.gif", "e.bmp", "f.webp"}) EXPECT_TRUE(is_image_entry(image));
    EXPECT_FALSE(is_image_entry("g.tiff"));
    // The flag marks this entry as a directory, and a directory is no page even with an image-like
    // name.
    EXPECT_FALSE(is_page_candidate("dir.jpg/", true));
    EXPECT_TRUE(is_comic_info_entry("ComicInfo.xml"));
    EXPECT_TRUE(is_comic_info_entry("Comic/ComicInfo.XML"));
    // A backslash separates folders here too, so the name need not have been normalized first.
    EXPECT_TRUE(is_comic_info_entry("Comic\\comicinfo.xml"));
    // The whole file name has to match, not just its end.
    EXPECT_FALSE(is_comic_info_entry("MyComicInfo.xml"));
}

TEST(ComicInfoParse, all_fields) {
    const auto info = parse_comic_info(R"(<?xml version="1.0"?>
<ComicInfo xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
  <Title>  </Title><title>Second Title</title>
  <Description>Desc text</Description>
  <Publisher>Pub</Publisher><LanguageISO>en</LanguageISO><Series>Ser</Series><Number>12.5</Number>
  <Writer>First Writer; Second Writer,</Writer><Genre>Action, Drama</Genre><Tags>t1;t2</Tags>
  <Year>2021</Year><Month>3</Month><PageCount>+24</PageCount><GTIN>978-0-306-40615-7</GTIN>
  <Volume>2</Volume><StoryArc>Arc</StoryArc><Manga>YesAndRightToLeft</Manga>
</ComicInfo>)", fresh_budget());
    // The first Title holds blanks alone and is passed over, so the second one is used, although
    // its element name is in lower case.
    EXPECT_EQ(info.title, "Second Title");
    EXPECT_EQ(info.description, "Desc text");
    EXPECT_EQ(info.publisher, "Pub");
    EXPECT_EQ(info.language, "en");
    EXPECT_EQ(info.series_name, "Ser");
    EXPECT_EQ(info.series_number, 12.5);
    EXPECT_EQ(info.issue_number, "12.5");
    // Both ";" and "," separate names, and the comma at the end adds no empty author.
    EXPECT_EQ(info.authors, strings({"First Writer", "Second Writer"}));
    EXPECT_EQ(info.categories, strings({"Action", "Drama"}));
    EXPECT_EQ(info.tags, strings({"t1", "t2"}));
    // No Day is given, so the day becomes 01, and the month 3 is padded to 03.
    EXPECT_EQ(info.published_date, "2021-03-01");
    EXPECT_EQ(info.page_count, 24);
    // The hyphens are dropped, which leaves the 13 digits.
    EXPECT_EQ(info.isbn_13, "9780306406157");
    EXPECT_EQ(info.volume, "2");
    EXPECT_EQ(info.story_arc, "Arc");
    EXPECT_EQ(info.reading_direction, "rtl");
}

TEST(ComicInfoParse, value_rules_table) {
    struct Case {
        const char* xml;
        std::optional<std::string> published_date;
        std::optional<double> series_number;
        std::optional<std::string> isbn_13;
        std::optional<std::string> reading_direction;
    };
    // A month that is no number falls back to 01 while the day 7 is kept, and without a year there
    // is no date at all. The year is not padded, so 21 gives "21-01-05". Manga "No" leaves the
    // direction unset and does not mean left to right. In the last row the prefix x: is ignored
    // when elements are matched.
    const Case cases[] = {
        {"<C><Year>2021</Year><Month>March</Month><Day>7</Day></C>", "2021-01-07", {}, {}, {}},
        {"<C><Month>3</Month><Day>7</Day></C>", {}, {}, {}, {}},
        {"<C><Year>21</Year><Day>+5</Day></C>", "21-01-05", {}, {}, {}},
        {"<C><Number>12a</Number></C>", {}, {}, {}, {}},
        {"<C><GTIN>012345678905</GTIN></C>", {}, {}, {}, {}},
        {"<C><Manga>No</Manga></C>", {}, {}, {}, {}},
        {"<C><Manga>TRUE</Manga></C>", {}, {}, {}, "rtl"},
        {"<x:C xmlns:x='urn:x'><x:Number>3</x:Number></x:C>", {}, 3.0, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        const auto info = parse_comic_info(c.xml, fresh_budget());
        EXPECT_EQ(info.published_date, c.published_date);
        EXPECT_EQ(info.series_number, c.series_number);
        EXPECT_EQ(info.isbn_13, c.isbn_13);
        EXPECT_EQ(info.reading_direction, c.reading_direction);
    }
    // The same text gave no series number in the table above, but it is kept as the issue number.
    EXPECT_EQ(parse_comic_info("<C><Number>12a</Number></C>", fresh_budget()).issue_number, "12a");
    EXPECT_EQ(parse_comic_info("<C><Summary>S</Summary><Description>D</Description></C>", fresh_budget()).description, "S");
}

TEST(ComicInfoParse, malformed_or_doctype_is_refused) {
    // A mismatched tag, a DOCTYPE and an empty text are refused with the same message prefix, so a
    // caller need not tell them apart.
    for (const char* xml : {"<ComicInfo><Title>x</ComicInfo>", "<!DOCTYPE c [<!ENTITY a 'b'>]><C><Title>&a;</Title></C>", ""}) {
        SCOPED_TRACE(xml);
        try {
            parse_comic_info(xml, fresh_budget());
            ADD_FAILURE() << "parsed";
        } catch (const ComicInfoError& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with("Invalid ComicInfo.xml: ")) << e.what();
        }
    }
}

}  // namespace
}  // namespace folioark::media::cbx
