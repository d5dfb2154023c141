/*
 * Fills a fresh store with a fixed set of books that query tests can browse, filter and count
 * against. SetUp turns each BookSpec into rows through add, which records the new id under the
 * title; later steps and the tests look books up by title instead of by number. Reading state,
 * shelves and comic rows come last because they refer to books that must already exist. The
 * remaining helpers turn query results back into titles, build a browsing context for the main
 * user, or add restrictions for a single test.
 */
#pragma once
// A migrated catalogue of a few dozen books for the query tests. Users, shelves, file rows,
// authors, categories, tags, moods and reading state are written through the repositories;
// the book and metadata rows, which no repository creates, by plain SQL. Every facet, sort key
// and restriction kind has books that tell its cases apart.

#include "core/repository/store_fixture.hpp"
#include "core/query/browse.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/metadata_relations.hpp"
#include "core/repository/shelf.hpp"
#include "core/repository/user_book_progress.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace folioark::core::query::testing {

// One book as a test author writes it. Designated initialisers must follow the declaration order
// below, so a new field belongs where existing specs still compile. Omitted optionals reach the
// insert as nullopt, which keeps "no value" distinct from a real zero.
struct BookSpec {
    std::string title;
    std::int64_t library = 1;
    std::optional<std::string> subtitle{}, series{}, language{}, publisher{}, published{}, content_rating{}, narrator{},
        isbn13{}, added_on{};
    std::optional<double> series_number{}, amazon_rating{}, match_score{};
    std::optional<std::int64_t> pages{}, age_rating{};
    std::vector<std::string> authors{}, genres{}, tags{}, moods{};
    std::vector<std::pair<std::string, std::int64_t>> files{};  // type, size in KB
    bool deleted = false;
};

// Shared state is the two user ids, three shelf ids and the title map, all filled by SetUp. Tests
// that count or list books depend on the exact specs, so changing one can shift expected results
// elsewhere.
class Catalogue : public repository::testing::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        reader = add_user("reader");
        other = add_user("other");
        // The path ids equal the library ids on purpose: add binds the same number for both
        // columns, so a third library needs a path row with its own id.
        sql("INSERT INTO library (id, name, icon) VALUES (1, 'Books', 'book'), (2, 'Comics', 'book');"
            "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/books'), (2, 2, '/comics');");
        // Two tags that differ only in case: restrictions must treat them as one name.
        add({.title = "Dune", .series = "Dune", .language = "en", .publisher = "Chilton", .published = "1965-08-01",
             .content_rating = "TEEN", .isbn13 = "9780441013593", .added_on = "2024-01-05", .series_number = 1,
             .amazon_rating = 4.6, .match_score = 100, .pages = 412, .age_rating = 13, .authors = {"Frank Herbert"},
             .genres = {"Science Fiction"}, .tags = {"Desert", "Classic"}, .moods = {"Epic"}, .files = {{"EPUB", 800}}});
        // The only spec with two files: it belongs to both the EPUB and PDF groups yet is still
        // one book, so joins on files can return it twice. Its date is a bare year, where Dune has
        // a full date.
        add({.title = "Dune Messiah", .series = "Dune", .language = "en", .publisher = "Putnam", .published = "1969",
             .added_on = "2024-01-06", .series_number = 2, .amazon_rating = 4.1, .match_score = 92, .pages = 256,
             .age_rating = 13, .authors = {"Frank Herbert"}, .genres = {"Science Fiction"}, .tags = {"Desert"},
             .files = {{"EPUB", 700}, {"PDF", 4000}}});
        // Series "dune" and language "EN" differ from the earlier books only in case, and the date
        // stops at the month. Publisher, ratings and match score are absent.
        add({.title = "Children of Dune", .series = "dune", .language = "EN", .published = "1976-04", .added_on = "2024-01-07",
             .series_number = 3, .pages = 444, .authors = {"Frank Herbert"}, .genres = {"Science Fiction"},
             .files = {{"EPUB", 900}}});
        add({.title = "The Hobbit", .subtitle = "There and Back Again", .language = "en", .publisher = "Allen & Unwin",
             .published = "1937-09-21", .content_rating = "EVERYONE", .added_on = "2023-06-01", .amazon_rating = 4.8,
             .match_score = 85, .pages = 310, .age_rating = 6, .authors = {"J. R. R. Tolkien"}, .genres = {"Fantasy"},
             .tags = {"Classic", "Dragons"}, .moods = {"Cosy"}, .files = {{"EPUB", 1500}}});
        add({.title = "It", .language = "en", .publisher = "Viking", .published = "1986", .content_rating = "MATURE",
             .added_on = "2023-02-01", .amazon_rating = 4.5, .match_score = 70, .pages = 1138, .age_rating = 18,
             .authors = {"Stephen King"}, .genres = {"Horror"}, .tags = {"Horror"}, .moods = {"Dark"},
             .files = {{"PDF", 150000}}});
        // Repeats It's content rating and genre in another case, while age rating 16 falls below
        // It's 18, so an age limit between them separates the two.
        add({.title = "The Shining", .language = "en", .publisher = "Doubleday", .published = "1977", .content_rating = "mature",
             .added_on = "2023-02-02", .amazon_rating = 4.4, .match_score = 60, .pages = 447, .age_rating = 16,
             .authors = {"Stephen King"}, .genres = {"horror"}, .tags = {"HORROR"}, .moods = {"Dark"},
             .files = {{"EPUB", 1100}}});
        // The date is present but holds no year, unlike 5000 Words, which has no date at all. Age
        // rating 21 is the highest in the set.
        add({.title = "Carrie", .language = "en", .published = "unknown", .added_on = "2023-02-03", .pages = 199,
             .age_rating = 21, .authors = {"Stephen King"}, .genres = {"Horror"}, .files = {{"MOBI", 300}}});
        // Age rating 0 is a stored value, not a missing one; Ærø Tales below has none.
        add({.title = "Le Petit Prince", .language = "fr", .publisher = "Gallimard", .published = "1943",
             .content_rating = "EVERYONE", .added_on = "2022-05-05", .pages = 96, .age_rating = 0,
             .authors = {"Antoine de Saint-Exupéry"}, .genres = {"Fantasy"}, .files = {{"EPUB", 200}}});
        // Title and author start with or contain non-ASCII letters, which take several bytes in
        // UTF-8. It has no genre, tag or mood.
        add({.title = "Ærø Tales", .language = "da", .published = "2001", .added_on = "2022-01-01", .pages = 40,
             .authors = {"Søren Ørsted"}, .files = {{"FB2", 50}}});
        // The percent sign is a LIKE wildcard: an unescaped search for "50%" would also match 5000
        // Words below. The file size, 6000000 KB, is 6144000000 bytes, more than 32 bits can hold.
        add({.title = "50% Off", .language = "en", .published = "2010", .added_on = "2022-01-02", .pages = 120,
             .authors = {"Ann Sale"}, .genres = {"Business"}, .files = {{"PDF", 6000000}}});
        add({.title = "5000 Words", .language = "en", .added_on = "2022-01-03", .pages = 500, .authors = {"Ann Sale"},
             .files = {{"PDF", 2000}}});
        // Ties with Dune on series name and number 1, so ordering by series needs a further key to
        // be stable. It is the only live book without a page count.
        add({.title = "Audio Dune", .series = "Dune", .language = "en", .narrator = "Scott Brick", .added_on = "2024-02-01",
             .series_number = 1, .authors = {"Frank Herbert"}, .genres = {"Science Fiction"}, .files = {{"AUDIOBOOK", 500000}}});
        add({.title = "Watchmen", .library = 2, .language = "en", .publisher = "DC", .published = "1987",
             .content_rating = "ADULT", .added_on = "2021-01-01", .amazon_rating = 4.7, .match_score = 95, .pages = 416,
             .age_rating = 17, .authors = {"Alan Moore"}, .genres = {"Graphic Novel"}, .files = {{"CBX", 300000}}});
        add({.title = "Saga Volume 1", .library = 2, .series = "Saga", .language = "en", .publisher = "Image",
             .published = "2012", .content_rating = "EXPLICIT", .added_on = "2021-02-01", .series_number = 1,
             .amazon_rating = 3.9, .match_score = 20, .pages = 160, .age_rating = 18, .authors = {"Brian K. Vaughan"},
             .genres = {"Graphic Novel"}, .tags = {"Space"}, .files = {{"CBX", 90000}}});
        // Its author occurs on no other book, so Ghost Writer showing up in a result means deleted
        // rows were counted.
        add({.title = "Deleted Book", .language = "en", .added_on = "2020-01-01", .authors = {"Ghost Writer"},
             .files = {{"EPUB", 10}}, .deleted = true});
        // Twenty regular books give enough rows for paging. Even i goes to library 1 and odd to
        // library 2; every fourth joins Filler Saga, so i = 8 becomes number 3, in library 1, with
        // 210 pages. All share one author, and a second rotates through three names.
        for (int i = 0; i < 20; ++i) {
            const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
            add({.title = "Filler " + n, .library = i % 2 + 1, .series = i % 4 == 0 ? std::optional<std::string>("Filler Saga") : std::nullopt,
                 .language = i % 3 == 0 ? "de" : "en", .published = std::to_string(1990 + i), .added_on = "2019-02-" + n,
                 .series_number = i % 4 == 0 ? std::optional<double>(i / 4 + 1) : std::nullopt, .pages = 50 + i * 20,
                 .authors = {"Filler Author", "Co Author " + std::to_string(i % 3)},
                 .genres = {"Filler"}, .files = {{"EPUB", 100 + i}}});
        }
        // Runs after all the adds, since id throws for a title not yet stored. The SQL script at
        // the end matches titles and names literally: renaming Saga Volume 1 in its spec alone
        // would leave its comic rows out without an error.
        write([&](db::Connection& c) {
            using RS = models::enums::ReadStatus;
            namespace ubp = repository::user_book_progress;
            ubp::set_read_status(c, reader, id("Dune"), RS::Read);
            ubp::set_personal_rating(c, reader, id("Dune"), 5);
            ubp::set_read_status(c, reader, id("Dune Messiah"), RS::Reading);
            ubp::set_personal_rating(c, reader, id("Dune Messiah"), 4);
            // Unread is set explicitly here, whereas books such as The Shining get no status call
            // for this user.
            ubp::set_read_status(c, reader, id("The Hobbit"), RS::Unread);
            ubp::set_read_status(c, reader, id("It"), RS::Abandoned);
            ubp::set_personal_rating(c, reader, id("It"), 5);
            // Carrie has state only for the other user, so it shows whether one user's progress
            // leaks into another's results.
            ubp::set_read_status(c, other, id("Carrie"), RS::Read);
            namespace shelf = repository::shelf;
            favourites = shelf::create(c, reader, "Favourites", "heart", std::nullopt, false).id;
            public_shelf = shelf::create(c, other, "Shared", "book", std::nullopt, true).id;
            private_other = shelf::create(c, other, "Secret", "book", std::nullopt, false).id;
            const std::int64_t fav[] = {id("Dune"), id("The Hobbit")};
            // The span views the single member as a one-element list, so the shelf id must be
            // assigned before this call.
            shelf::add_book(c, reader, fav, std::span(&favourites, 1));
            const std::int64_t shared[] = {id("Dune"), id("Watchmen")};
            shelf::add_book(c, other, shared, std::span(&public_shelf, 1));
            const std::int64_t secret[] = {id("Carrie")};
            shelf::add_book(c, other, secret, std::span(&private_other, 1));
            // Comic metadata and creators have no writer in the repositories yet.
            c.execute_script(
                "INSERT INTO comic_creator (name) VALUES ('Dave Gibbons'), ('Fiona Staples');"
                "INSERT INTO comic_metadata (book_id) SELECT book_id FROM book_metadata WHERE title IN ('Watchmen', 'Saga Volume 1');"
                "INSERT INTO comic_creator_mapping (book_id, creator_id, role) SELECT bm.book_id, cc.id, 'PENCILLER' FROM book_metadata bm, comic_creator cc WHERE bm.title = 'Watchmen' AND cc.name = 'Dave Gibbons';"
                "INSERT INTO comic_creator_mapping (book_id, creator_id, role) SELECT bm.book_id, cc.id, 'COVER_ARTIST' FROM book_metadata bm, comic_creator cc WHERE bm.title = 'Saga Volume 1' AND cc.name = 'Fiona Staples';"
                "UPDATE author SET asin = 'B000APF21M' WHERE name = 'Frank Herbert';"
                "UPDATE author SET sort_name = 'King, Stephen' WHERE name = 'Stephen King';"
                "INSERT INTO author (name) VALUES ('Nobody Wrote This');");
        });
    }

    std::int64_t add(const BookSpec& s) {
        return write([&](db::Connection& c) {
            c.execute("INSERT INTO book (library_id, library_path_id, added_on, deleted, metadata_match_score) VALUES (?, ?, ?, ?, ?)",
                      s.library, s.library, s.added_on, s.deleted ? 1 : 0, s.match_score);
            // Must be read before any further insert on this connection, which could replace the
            // value.
            const std::int64_t book = c.last_insert_rowid();
            c.execute(
                "INSERT INTO book_metadata (book_id, title, subtitle, series_name, series_number, language, publisher, "
                "published_date, content_rating, narrator, isbn_13, amazon_rating, page_count, age_rating) VALUES (?, ?, ?, "
                "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                book, s.title, s.subtitle, s.series, s.series_number, s.language, s.publisher, s.published, s.content_rating,
                s.narrator, s.isbn13, s.amazon_rating, s.pages, s.age_rating);
            namespace rel = repository::book_metadata;
            rel::replace_relation(c, book, rel::RelationKind::Authors, s.authors);
            rel::replace_relation(c, book, rel::RelationKind::Categories, s.genres);
            rel::replace_relation(c, book, rel::RelationKind::Tags, s.tags);
            rel::replace_relation(c, book, rel::RelationKind::Moods, s.moods);
            int n = 0;
            for (const auto& [type, kb] : s.files) {
                // The counter keeps names distinct within a book: Dune Messiah gets "Dune
                // Messiah.0" and "Dune Messiah.1".
                const std::string name = s.title + "." + std::to_string(n++);
                repository::book_file::create(c, {.book_id = book, .file_name = name, .file_sub_path = "", .book_type = type,
                                                  .file_size_kb = kb});
            }
            // Titles must be unique across specs; a repeat would overwrite the earlier id, and
            // titles would then drop that book.
            ids_[s.title] = book;
            return book;
        });
    }

    // Throws std::out_of_range for an unknown title, so a typo fails the test instead of querying
    // id 0.
    std::int64_t id(const std::string& title) const { return ids_.at(title); }
    std::int64_t scalar(const std::string& statement) {
        return read([&](db::Connection& c) { return c.fetch_one<std::int64_t>(statement); });
    }
    // Ascending ids of the undeleted books, with a NULL deleted flag counted as not deleted.
    std::vector<std::int64_t> live_ids() {
        return read([&](db::Connection& c) {
            return c.fetch_all<std::int64_t>("SELECT id FROM book WHERE COALESCE(deleted, 0) = 0 ORDER BY id");
        });
    }

    // Titles of book rows, in their order.
    std::vector<std::string> titles(const std::vector<BookRow>& rows) const {
        std::vector<std::string> out;
        for (const auto& r : rows) {
            // The map is keyed by title, so each id is found by a full scan. A row whose id was
            // not added here is skipped, making the result shorter than the input.
            for (const auto& [title, book] : ids_) {
                if (book == r.id) out.push_back(title);
            }
        }
        return out;
    }
    // For comparisons where order is irrelevant. It compares bytes, so "50% Off" precedes "5000
    // Words" and "Ærø Tales" follows every ASCII title.
    static std::vector<std::string> sorted(std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    }

    BrowseContext ctx() const {
        BrowseContext c;
        c.user_id = reader;
        return c;
    }

    // Stores the strings as given, without checking type or mode. SetUp adds no restriction, so
    // each test starts from an unrestricted catalogue.
    void restrict(std::int64_t user, const std::string& type, const std::string& mode, const std::string& value) {
        write([&](db::Connection& c) {
            c.execute("INSERT INTO user_content_restriction (user_id, restriction_type, mode, value) VALUES (?, ?, ?, ?)", user,
                      type, mode, value);
        });
    }

    std::int64_t reader = 0, other = 0, favourites = 0, public_shelf = 0, private_other = 0;
    std::map<std::string, std::int64_t> ids_;
};

}  // namespace folioark::core::query::testing
