// The paged book search and its fuzzy fall-backs on the catalogue.

#include "catalogue.hpp"
#include "core/fuzzy/fuzzy.hpp"
#include "core/query/content_restrictions.hpp"
#include "core/query/search.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>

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

TEST_F(Search, WildcardsOfTheFallbacksAreLetters) {
    // The full-text search finds none of these, so each reaches a fall-back that matches text
    // by LIKE: there "%" and "_" must mean themselves.
    BookSearchFilter f = all();
    f.search = "%";
    EXPECT_EQ(titles(search(f).books), Titles{"50% Off"});
    f.search = "H_bbit";
    EXPECT_EQ(search(f).total, 0);
    f = all();
    f.author = "Frank_Herbert";
    EXPECT_EQ(search(f).total, 0);
    f.author = "Frank Herber";
    EXPECT_EQ(search(f).total, 4);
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

// The page that re-ranking every hit and cutting the page gives, for ranks and titles drawn from
// small sets so that equal ranks, equal titles and equal scores are common.
TEST(RerankPage, SameOrderAsRerankingEveryHit) {
    std::mt19937 rng(7);
    const char* const titles[] = {"river", "The river", "River of ash", "ash", "The ash of river", "Rïver", ""};
    for (int round = 0; round < 200; ++round) {
        const std::size_t n = 1 + rng() % 120;
        const int distinct_ranks = 1 + static_cast<int>(rng() % 6);
        std::vector<SearchHit> hits;
        std::vector<double> ranks;
        std::vector<std::string> hit_titles;
        for (std::size_t i = 0; i < n; ++i) {
            const double rank = -1.0 - static_cast<double>(rng() % static_cast<unsigned>(distinct_ranks)) * 0.37;
            hit_titles.emplace_back(titles[rng() % std::size(titles)]);
            ranks.push_back(rank);
            hits.push_back({hit_titles.back(), rank, i});
        }
        const std::string query = round % 2 ? "river" : "ash";
        rerank_hits(query, hits);
        for (const auto& [skip, take] : {std::pair<std::size_t, std::size_t>{0, 1}, {0, 5}, {3, 4}, {n - 1, 3}, {0, n}, {n, 2}}) {
            std::vector<std::size_t> expected;
            for (std::size_t i = skip; i < n && expected.size() < take; ++i) expected.push_back(hits[i].index);
            const auto page = rerank_page(query, ranks, skip, take, [&](std::span<const std::size_t> at) {
                std::vector<std::string> out;
                for (const std::size_t i : at) out.push_back(hit_titles[i]);
                return out;
            });
            EXPECT_EQ(page, expected) << "round " << round << " skip " << skip << " take " << take;
        }
    }
}

// A hit whose rank leaves it under the page whatever its title is never read.
TEST(RerankPage, ReadsOnlyTitlesThatCanReachThePage) {
    std::vector<double> ranks(1000, -1.0);  // the worst rank: a share of 0, at most 0.4 with a title
    for (std::size_t i = 0; i < 10; ++i) ranks[i * 100] = -9.0;  // the best: 0.6 and more
    std::size_t read = 0;
    const auto page = rerank_page("river", ranks, 0, 5, [&](std::span<const std::size_t> at) {
        read += at.size();
        return std::vector<std::string>(at.size(), "river");
    });
    EXPECT_EQ(page, (std::vector<std::size_t>{0, 100, 200, 300, 400}));
    EXPECT_EQ(read, 10u);
    EXPECT_TRUE(rerank_page("river", ranks, 0, 0, [](auto) -> std::vector<std::string> { ADD_FAILURE(); return {}; }).empty());
    EXPECT_TRUE(rerank_page("river", {}, 0, 5, [](auto) -> std::vector<std::string> { ADD_FAILURE(); return {}; }).empty());
}

// Hundreds of books whose titles share a few words, so one word finds many books at a handful
// of ranks with many equal scores, searched both as the search reads its page and as it read
// it when every hit's title was joined in one DISTINCT statement and every hit re-ranked.
class SearchPages : public Search {
protected:
    void SetUp() override {
        Search::SetUp();
        const char* const words[] = {"river", "riverside", "ash", "tide", "Ærø", "crown", "stone", "night"};
        std::mt19937 rng(11);
        for (int i = 0; i < 240; ++i) {
            const auto word = [&] { return words[rng() % std::size(words)]; };
            testing::BookSpec book{.title = fmt::format("The {} of {} {}", word(), word(), i), .library = i % 3 == 0 ? 2 : 1};
            book.subtitle = fmt::format("A {} story", word());
            book.language = i % 4 == 0 ? "fr" : "en";
            book.age_rating = static_cast<std::int64_t>(rng() % 20);
            book.authors = {i % 5 == 0 ? "Frank Herbert" : "Ann Sale"};
            book.tags = {i % 7 == 0 ? "Horror" : "Calm"};
            // Two files of one type: a file type filter meets the book twice.
            book.files = i % 6 == 0 ? std::vector<std::pair<std::string, std::int64_t>>{{"EPUB", 1}, {"EPUB", 2}}
                                    : std::vector<std::pair<std::string, std::int64_t>>{{"PDF", 1}};
            book.deleted = i % 50 == 49;
            add(book);
        }
        write([&](db::Connection& c) {
            c.execute("INSERT INTO book_shelf_mapping (book_id, shelf_id) SELECT book_id, ? FROM book_metadata WHERE title LIKE "
                      "'The river%'", favourites);
        });
        // One user's rule reads only the book's tags, the other's also its metadata.
        restrict(other, "TAG", "EXCLUDE", "horror");
        aged = add_user("aged");
        restrict(aged, "TAG", "EXCLUDE", "horror");
        restrict(aged, "AGE_RATING", "EXCLUDE", "12");
    }

    static BookPage reference(db::Connection& c, const BookSearchFilter& f, const ContentRestrictionFilter& restrictions) {
        std::vector<std::string> joins{"JOIN book_metadata_fts fts ON bm.book_id = fts.rowid"};
        std::vector<std::string> conditions{"COALESCE(b.deleted, 0) = 0"};
        std::vector<SqlBind> binds;
        if (f.library_ids) conditions.push_back(id_in_list("b.library_id", *f.library_ids, false, binds));
        append_filter(conditions, binds, restrictions);
        const auto match = fuzzy::fts_match_expression(*f.search);
        if (!match) return {};
        conditions.emplace_back("book_metadata_fts MATCH ?");
        binds.emplace_back(*match);
        if (f.shelf_id) {
            joins.emplace_back("JOIN book_shelf_mapping bsm ON b.id = bsm.book_id");
            conditions.emplace_back("bsm.shelf_id = ?");
            binds.emplace_back(*f.shelf_id);
        }
        if (f.file_type) {
            joins.emplace_back("JOIN book_file bf_filter ON b.id = bf_filter.book_id");
            conditions.emplace_back("bf_filter.book_type = ? AND bf_filter.is_book = 1");
            binds.emplace_back(*f.file_type);
        }
        if (f.author) {
            joins.emplace_back("JOIN book_metadata_author_mapping bam_filter ON bm.book_id = bam_filter.book_id");
            joins.emplace_back("JOIN author a_filter ON bam_filter.author_id = a_filter.id");
            conditions.emplace_back("a_filter.name = ? COLLATE NOCASE");
            binds.emplace_back(*f.author);
        }
        if (f.language) {
            conditions.emplace_back("bm.language = ?");
            binds.emplace_back(*f.language);
        }
        auto st = c.prepare(fmt::format("SELECT DISTINCT b.id, fts.rank AS fts_rank, bm.title AS bm_title FROM book b JOIN "
                                        "book_metadata bm ON b.id = bm.book_id {} WHERE {}",
                                        join(joins, " "), join(conditions, " AND ")));
        bind_list(*st, binds);
        std::vector<std::int64_t> ids;
        std::vector<SearchHit> hits;
        while (st->step()) {
            const db::Row r = st->row();
            hits.push_back({r.get<std::string>(2), r.get<double>(1), ids.size()});
            ids.push_back(r.get<std::int64_t>(0));
        }
        rerank_hits(*f.search, hits);
        BookPage out;
        out.total = static_cast<std::int64_t>(ids.size());
        for (std::size_t i = static_cast<std::size_t>(f.page * f.size); i < hits.size() && std::ssize(out.books) < f.size; ++i) {
            out.books.push_back(repository::book::find_by_ids(c, std::vector{ids[hits[i].index]}).at(0));
        }
        return out;
    }

    std::int64_t aged = 0;

    static std::vector<std::int64_t> ids_of(const BookPage& p) {
        std::vector<std::int64_t> out;
        for (const auto& b : p.books) out.push_back(b.id);
        return out;
    }
};

TEST_F(SearchPages, SameAnswersAsRankingEveryHitsRow) {
    const std::vector<std::string> texts = {"river", "riv", "river tide", "The", "ÆRØ", "aero", "\"river", "river\"",
                                            "tide of", "crown 1", "NIGHT stone a", "dune", "nothing-here"};
    struct Scope {
        const char* name;
        std::function<void(BookSearchFilter&)> set;
        std::int64_t restricted_user = 0;
    };
    const std::vector<Scope> scopes = {
        {"everything", [](BookSearchFilter&) {}},
        {"libraries", [](BookSearchFilter& f) { f.library_ids = std::vector<std::int64_t>{2}; }},
        {"restricted by tag", [](BookSearchFilter&) {}, other},
        {"restricted by tag and age", [](BookSearchFilter&) {}, aged},
        {"file type met twice", [](BookSearchFilter& f) { f.file_type = "EPUB"; }},
        {"author", [](BookSearchFilter& f) { f.author = "frank herbert"; }},
        {"language", [](BookSearchFilter& f) { f.language = "fr"; }},
        {"shelf", [this](BookSearchFilter& f) { f.shelf_id = favourites; }},
        {"restricted in a library", [](BookSearchFilter& f) { f.library_ids = std::vector<std::int64_t>{1}; }, aged},
    };
    const std::pair<std::int64_t, std::int64_t> pages[] = {{0, 1}, {0, 10}, {2, 7}, {0, 1000}, {40, 5}, {0, 0}};
    int compared = 0;
    for (const auto& text : texts) {
        for (const auto& scope : scopes) {
            for (const auto& [page, size] : pages) {
                BookSearchFilter f;
                f.search = text;
                f.page = page;
                f.size = size;
                scope.set(f);
                f.user_id = scope.restricted_user ? scope.restricted_user : reader;
                read([&](db::Connection& c) {
                    const ContentRestrictionFilter restrictions =
                        scope.restricted_user ? content_restriction::restriction_conditions(c, scope.restricted_user)
                                              : ContentRestrictionFilter{};
                    const BookPage expected = reference(c, f, restrictions);
                    const BookPage actual = search_books(c, f, restrictions, false);
                    EXPECT_EQ(actual.total, expected.total) << text << " / " << scope.name;
                    EXPECT_EQ(ids_of(actual), ids_of(expected)) << text << " / " << scope.name << " page " << page << " of " << size;
                    compared += expected.total > 0;
                });
            }
        }
    }
    EXPECT_GT(compared, 200);  // the table finds books, not only empty answers
}

TEST(PrefixTokens, QuotedWords) {
    EXPECT_EQ(fts_prefix_tokens("  river  a\"b\tc "), (std::vector<std::string>{"\"river\"*", "\"a\"\"b\"*", "\"c\"*"}));
    EXPECT_TRUE(fts_prefix_tokens(" \u00a0 ").empty());
}

}  // namespace
}  // namespace folioark::core::query
