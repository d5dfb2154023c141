// The paged book search and its fuzzy fall-backs on the catalogue.

#include "catalogue.hpp"
#include "core/query/content_restrictions.hpp"
#include "core/query/search.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace folioark::core::query {
namespace {

using Titles = std::vector<std::string>;
using namespace book_search;

class Search : public testing::Catalogue {
protected:
    BookPage search(BookSearchFilter f) {
        f.user_id = reader;
        return read([&](db::Connection& c) { return fuzzy_search(c, f); });
    }
    BookPage exact(BookSearchFilter f, bool fuzzy_author = false) {
        f.user_id = reader;
        return read([&](db::Connection& c) { return search_books(c, f, {}, fuzzy_author); });
    }
    BookSearchFilter all() {
        BookSearchFilter f;
        f.size = 1000;
        return f;
    }
};

TEST_F(Search, FullTextFindsAndRanks) {
    BookSearchFilter f = all();
    f.search = "dune";
    BookPage p = search(f);
    EXPECT_EQ(p.total, 4);
    ASSERT_FALSE(p.books.empty());
    EXPECT_EQ(titles(p.books)[0], "Dune");  // the title equal to the query ranks first
    f.search = "dune mess";  // every word is a prefix term, all of them required
    EXPECT_EQ(titles(search(f).books), Titles{"Dune Messiah"});
    f.search = "DÜNE";  // folded like the index text
    EXPECT_EQ(search(f).total, 4);
    f.search = "dune";
    f.size = 2;
    f.page = 1;
    p = search(f);
    EXPECT_EQ(p.total, 4);
    EXPECT_EQ(p.books.size(), 2u);
}

// The paged search reads every indexed column: a word that only the publisher, the narrator or
// the description holds finds its book.
TEST_F(Search, WordsOfPublisherNarratorAndDescriptionMatch) {
    add({.title = "Quiet Harbour", .publisher = "Lanternfold", .narrator = "Orsolya Bright"});
    sql("UPDATE book_metadata SET description = 'a lighthouse keeper and her ravens' WHERE title = 'Quiet Harbour'");
    for (const char* word : {"lanternfold", "orsolya", "ravens", "lanternfold harbour"}) {
        BookSearchFilter f = all();
        f.search = word;
        EXPECT_EQ(titles(exact(f).books), Titles{"Quiet Harbour"}) << word;
    }
    BookSearchFilter f = all();
    f.search = "chilton";  // Dune's publisher
    EXPECT_EQ(titles(exact(f).books), Titles{"Dune"});
}

TEST_F(Search, SearchSyntaxIsTakenLiterally) {
    // None of these may fail the statement: they are searched for as words.
    for (const char* text : {"\"", "NEAR(", "-", "dune\"", "dune OR", "(dune", "title:dune", "*", "AND", "^dune", "dune -messiah",
                             "{title}: x", "NOT dune", "a\"b", "\"\"\"\""}) {
        BookSearchFilter f = all();
        f.search = text;
        EXPECT_NO_THROW(exact(f)) << text;
    }
    BookSearchFilter f = all();
    f.search = "\"dune";
    EXPECT_EQ(exact(f).total, 4);
    f.search = "dune -messiah";  // "-" is no operator here
    EXPECT_EQ(titles(exact(f).books), Titles{"Dune Messiah"});
    f.search = "!!!";  // folds to nothing: no hit, and the fuzzy title search finds nothing either
    EXPECT_EQ(search(f).total, 0);
}

TEST_F(Search, ListingFiltersAndSorts) {
    BookSearchFilter f = all();
    f.sort = "AddedOn";
    f.dir = "Desc";
    EXPECT_EQ(titles(exact(f).books)[0], "Audio Dune");
    f.dir = "descending";  // anything but desc is ascending
    EXPECT_EQ(titles(exact(f).books)[0], "Filler 00");
    f = all();
    f.sort = "bm.title; DROP TABLE book";  // unknown keys sort by title
    BookPage p = exact(f);
    EXPECT_EQ(p.total, 34);
    EXPECT_EQ(titles(p.books)[0], "50% Off");
    f = all();
    f.file_type = "PDF";
    EXPECT_EQ(exact(f).total, 4);
    f = all();
    f.status = "UNREAD";
    EXPECT_EQ(exact(f).total, 31);
    f.status = "unread";
    EXPECT_EQ(exact(f).total, 0);
    f = all();
    f.sort = "lastReadTime";
    f.status = "READ";  // the progress join is added once
    EXPECT_EQ(titles(exact(f).books), Titles{"Dune"});
    f = all();
    f.author = "frank herbert";
    f.language = "en";
    EXPECT_EQ(exact(f).total, 3);  // Children of Dune is "EN"
    f = all();
    f.shelf_id = favourites;
    f.library_id = 1;
    EXPECT_EQ(exact(f).total, 2);
    f = all();
    f.library_ids = std::vector<std::int64_t>{};
    EXPECT_EQ(search(f).total, 0);
    f.library_ids = std::vector<std::int64_t>{2};
    f.require_files_or_physical = true;
    EXPECT_EQ(search(f).total, 12);
}

TEST_F(Search, LargestPageSizeOnALaterPage) {
    // The list callers ask for page 0 of the largest size; page 1 of it is past the end, not a
    // wrapped negative offset.
    BookSearchFilter f = all();
    f.size = INT64_MAX;
    EXPECT_EQ(exact(f).books.size(), 34u);
    f.page = 1;
    BookPage p = exact(f);
    EXPECT_TRUE(p.books.empty());
    EXPECT_EQ(p.total, 34);
    f.search = "dune";
    p = exact(f);
    EXPECT_TRUE(p.books.empty());
    EXPECT_EQ(p.total, 4);
}

TEST_F(Search, RestrictionsApplyWhenAsked) {
    restrict(reader, "TAG", "EXCLUDE", "horror");
    BookSearchFilter f = all();
    f.search = "shining";
    EXPECT_EQ(search(f).total, 1);
    f.apply_restrictions = true;
    EXPECT_EQ(search(f).total, 0);
}

TEST_F(Search, FuzzyAuthorPagesEveryCloseBook) {
    BookSearchFilter f = all();
    f.author = "Frank Herber";  // no exact author; LIKE and similarity find Frank Herbert
    f.size = 1;
    f.page = 2;
    const BookPage p = search(f);
    EXPECT_EQ(p.total, 4);
    ASSERT_EQ(p.books.size(), 1u);
    f.author = "Herb";  // a substring, but not close enough to the whole name
    EXPECT_EQ(search(f).total, 0);
}

TEST_F(Search, FuzzyTitleFallback) {
    BookSearchFilter f = all();
    f.search = "he Hobb";  // no index word starts with "he" in that book
    const BookPage p = search(f);
    EXPECT_EQ(titles(p.books), Titles{"The Hobbit"});
    EXPECT_EQ(p.total, 1);
}

TEST(Similarity, JaroWinkler) {
    EXPECT_DOUBLE_EQ(title_similarity("", ""), 1.0);
    EXPECT_DOUBLE_EQ(title_similarity("", "a"), 0.0);
    EXPECT_DOUBLE_EQ(title_similarity("ABC", "abc"), 1.0);
    EXPECT_NEAR(title_similarity("martha", "marhta"), 0.961, 0.001);
    EXPECT_NEAR(title_similarity("ΣΊΣΥΦΟΣ", "σίσυφος"), 1.0, 1e-12);  // final sigma lower-cased in context
}

TEST(Rerank, RankAndTitleBlend) {
    std::vector<SearchHit> hits{{"zzzz", -9, 0}, {"zzzz", -5, 1}, {"dune", -1, 2}};
    rerank_hits("dune", hits);
    // 0.6 + 0 beats 0.4 (title equal to the query, worst rank); the middle one scores 0.3.
    EXPECT_EQ(hits[0].index, 0u);
    EXPECT_EQ(hits[1].index, 2u);
    EXPECT_EQ(hits[2].index, 1u);
    std::vector<SearchHit> same{{"b", -1, 0}, {"b", -1, 1}};
    rerank_hits("a", same);
    EXPECT_EQ(same[0].index, 0u);
    std::vector<SearchHit> none;
    rerank_hits("a", none);
    EXPECT_TRUE(none.empty());
}

TEST(PrefixTokens, QuotedWords) {
    EXPECT_EQ(fts_prefix_tokens("  river  a\"b\tc "), (std::vector<std::string>{"\"river\"*", "\"a\"\"b\"*", "\"c\"*"}));
    EXPECT_TRUE(fts_prefix_tokens(" \u00a0 ").empty());
}

}  // namespace
}  // namespace folioark::core::query
