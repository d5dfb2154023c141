/*
 * Each test changes a store through write and then mostly looks at the rows through read, so it
 * checks what was really stored. MarkStores seeds one user and one book, and Notebook adds one
 * entry of each kind that the notebook merges. Much of the checking is about what an update does
 * with a field that is not given, since some stores keep the old value and others clear it. Raw
 * SQL sets timestamps to known values, so that orderings and changes do not depend on the clock.
 */
#include "core/repository/annotation.hpp"
#include "core/repository/book_award.hpp"
#include "core/repository/book_note.hpp"
#include "core/repository/book_review.hpp"
#include "core/repository/bookmark.hpp"
#include "core/repository/custom_font.hpp"
#include "core/repository/notebook.hpp"
#include "core/repository/pdf_annotation.hpp"
#include "core/repository/viewer_preference.hpp"
#include "store_fixture.hpp"

// Annotations, bookmarks, notes, the notebook, reviews, awards, fonts and viewer
// preferences, against a real migrated database.

namespace folioark::core::repository {
namespace {

using testing::StoreTest;

class MarkStores : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // A fatal assertion in the base SetUp leaves just that function. Without this check the
        // seeding would go on with a fixture that is not ready.
        if (HasFatalFailure()) return;
        user = add_user("reader");
        // The file order matters: the PDF is listed first, and the notebook test expects it as the
        // book's primary type.
        book = add_book("Dune", {"PDF", "EPUB"});
    }
    std::int64_t user = 0, book = 0;
};

TEST_F(MarkStores, AnnotationCreateUpdateKeepsWhatIsNotGiven) {
    auto a = write([&](db::Connection& c) {
        return annotation::create(c, {user, book, "epubcfi(/6/2)", "spice", std::string("yellow"), std::nullopt,
                                      std::string("note"), std::nullopt});
    });
    // No source was passed in, so the stored row falls back to this one.
    EXPECT_EQ(a.source, "WEB");
    EXPECT_FALSE(a.external_id);
    AnnotationChanges ch;
    ch.style = "underline";
    write([&](db::Connection& c) {
        // Moves the timestamp far back. The stored text has whole seconds, so an update within the
        // same second as the create would otherwise look as if it had not touched the row.
        c.execute("UPDATE annotation SET updated_at = '2000-01-01 00:00:00'");
        annotation::update(c, user, ch, a.id);
        // An id without a row changes nothing and raises no error.
        annotation::update(c, user, ch, 999);
    });
    a = *read([&](db::Connection& c) { return annotation::find_by_id(c, a.id); });
    EXPECT_EQ(a.color, "yellow");
    EXPECT_EQ(a.style, "underline");
    EXPECT_EQ(a.note, "note");
    EXPECT_NE(a.updated_at, "2000-01-01 00:00:00");
    write([&](db::Connection& c) { annotation::remove(c, a.id); });
    EXPECT_FALSE(read([&](db::Connection& c) { return annotation::find_by_id(c, a.id); }));
}

TEST_F(MarkStores, DeviceAnnotationUpsertRules) {
    const auto other_book = add_book("Emma");
    ExternalAnnotation up{user, book, "cfi-1", "text", std::string("red"), std::nullopt, std::string("n"),
                          std::string("Ch 1"), std::string("2024-01-01 00:00:00"), std::nullopt, "KOBO", "ext-1",
                          std::string("{\"loc\":1}")};
    const auto first = write([&](db::Connection& c) { return annotation::upsert_external(c, up); });
    EXPECT_EQ(first.created_at, "2024-01-01 00:00:00");
    // 19 characters is the length of "2024-01-01 00:00:00", so the stored update time has the same
    // form as the other timestamps.
    EXPECT_EQ(first.updated_at.size(), 19u);

    // User, source and external id stay the same, and those identify the row. The other changes
    // try out, field by field, what a repeated upload may overwrite and what it must leave.
    ExternalAnnotation again = up;
    again.book_id = other_book;
    again.cfi = "";
    again.text = "text 2";
    again.color.reset();
    again.note.reset();
    again.chapter_title.reset();
    again.external_location.reset();
    // A later creation time in a repeated upload is ignored, because the first one stays with the
    // row.
    again.created_at = std::string("2030-01-01 00:00:00");
    const auto second = write([&](db::Connection& c) { return annotation::upsert_external(c, again); });
    EXPECT_EQ(second.id, first.id);
    EXPECT_EQ(second.book_id, other_book);  // moved to the other book
    EXPECT_EQ(second.cfi, "cfi-1");         // an empty cfi keeps the stored one
    EXPECT_EQ(second.text, "text 2");
    EXPECT_EQ(second.color, "red");
    EXPECT_FALSE(second.note);  // a note is always replaced, absent included
    EXPECT_EQ(second.chapter_title, "Ch 1");
    EXPECT_EQ(second.external_location, "{\"loc\":1}");
    EXPECT_EQ(second.created_at, "2024-01-01 00:00:00");

    write([&](db::Connection& c) { annotation::delete_by_external_id(c, user, "KOBO", "ext-1"); });
    EXPECT_FALSE(read([&](db::Connection& c) { return annotation::find_by_external_id(c, user, "KOBO", "ext-1"); }));
}

TEST_F(MarkStores, BookmarksOrderAndPartialUpdate) {
    // Creates a bookmark and then overwrites its creation time, since rows made in quick
    // succession could share the same second and leave the order to chance.
    const auto make = [&](std::optional<std::int32_t> priority, const char* created) {
        return write([&](db::Connection& c) {
            BookmarkFields f;
            f.priority = priority;
            f.color = "blue";
            const auto row = bookmark::create(c, user, book, f);
            c.execute("UPDATE book_marks SET created_at = ? WHERE id = ?", created, row.id);
            return row.id;
        });
    };
    const auto p2 = make(2, "2024-01-03 00:00:00");
    const auto none = make(std::nullopt, "2024-01-01 00:00:00");
    const auto p1_old = make(1, "2024-01-01 00:00:00");
    const auto p1_new = make(1, "2024-01-02 00:00:00");
    const auto order = read([&](db::Connection& c) { return bookmark::find_ids_for_book(c, book, user); });
    // A bookmark without a priority comes first, then rising priorities. Equal priorities put the
    // newest first, so of the two with priority 1 the one from 2 January precedes the one from 1
    // January.
    EXPECT_EQ(order, (std::vector<std::int64_t>{none, p1_new, p1_old, p2}));

    // Just the title is set here. The colour and priority that make gave the row must survive the
    // update.
    BookmarkFields title_only;
    title_only.title = "Arrakis";
    write([&](db::Connection& c) { bookmark::update(c, user, title_only, p2); });
    const auto row = read([&](db::Connection& c) { return bookmark::find_by_id(c, p2); });
    EXPECT_EQ(row->title, "Arrakis");
    EXPECT_EQ(row->color, "blue");
    EXPECT_EQ(row->priority, 2);
}

TEST_F(MarkStores, SimpleNotesClearTheTitleAnchoredNotesDoNot) {
    auto note = write([&](db::Connection& c) { return book_note::create(c, user, book, std::string("T"), "body"); });
    // For a simple note the update replaces the title too, so a missing title erases "T".
    write([&](db::Connection& c) { book_note::update(c, user, std::nullopt, "body 2", note.id); });
    note = *read([&](db::Connection& c) { return book_note::find_by_id(c, note.id); });
    EXPECT_FALSE(note.title);
    EXPECT_EQ(note.content, "body 2");

    auto v2 = write([&](db::Connection& c) {
        return book_note::create_v2(c, {user, book, "cfi", std::string("sel"), "content", std::string("green"), std::nullopt});
    });
    // Changes to an anchored note work the other way round: fields left unset keep their stored
    // values.
    BookNoteV2Changes ch;
    ch.note_content = "changed";
    write([&](db::Connection& c) { book_note::update_v2(c, user, ch, v2.id); });
    v2 = *read([&](db::Connection& c) { return book_note::find_v2_by_id(c, v2.id); });
    EXPECT_EQ(v2.note_content, "changed");
    EXPECT_EQ(v2.selected_text, "sel");
    EXPECT_EQ(v2.color, "green");
    // The simple note on the same book is not in this list, so the two kinds of note are looked up
    // apart.
    EXPECT_EQ(read([&](db::Connection& c) { return book_note::find_v2_ids_for_book(c, book, user); }), std::vector<std::int64_t>{v2.id});
}

TEST_F(MarkStores, PdfDocumentSaveKeepsOneRow) {
    write([&](db::Connection& c) {
        pdf_annotation::save(c, user, book, "{\"v\":1}", 1);
        // Both dates are set back so that the second save can be judged: it must renew updated_at
        // and leave created_at as it is.
        c.execute("UPDATE pdf_annotations SET updated_at = '2000-01-01 00:00:00', created_at = '2000-01-01 00:00:00'");
        pdf_annotation::save(c, user, book, "{\"v\":0}", 0);  // versions are stored as sent
    });
    // save takes the user before the book, but find and remove take the book first. Both ids are
    // 64-bit integers, so swapped arguments would compile and simply address the wrong row.
    const auto row = read([&](db::Connection& c) { return pdf_annotation::find(c, book, user); });
    EXPECT_EQ(row->data, "{\"v\":0}");
    EXPECT_EQ(row->version, 0);
    EXPECT_EQ(row->created_at, "2000-01-01 00:00:00");
    EXPECT_NE(row->updated_at, "2000-01-01 00:00:00");
    // Counts the whole table, so a second save that inserted a row instead of overwriting the
    // first would show up as 2.
    EXPECT_EQ(read([](db::Connection& c) { return c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM pdf_annotations"); }), 1);
    write([&](db::Connection& c) { pdf_annotation::remove(c, book, user); });
    EXPECT_FALSE(read([&](db::Connection& c) { return pdf_annotation::find(c, book, user); }));
}

// Seeds a highlight, an anchored note and a bookmark, each dated one day after the last, so every
// sort direction has one right answer. The bookmark sits on a second book that has no files. A
// simple note is added as well, which the notebook must leave out.
class Notebook : public MarkStores {
protected:
    void SetUp() override {
        MarkStores::SetUp();
        if (HasFatalFailure()) return;
        second = add_book("Emma");
        const auto u = std::to_string(user);
        const auto b = std::to_string(book);
        sql("INSERT INTO annotation (user_id, book_id, cfi, text, note, created_at) VALUES (" + u + ", " + b +
            ", 'c', 'the spice must flow', NULL, '2024-01-01 00:00:00');"
            "INSERT INTO book_notes_v2 (user_id, book_id, cfi, selected_text, note_content, created_at) VALUES (" + u +
            ", " + b + ", 'c', 'sel', 'about water', '2024-01-02 00:00:00');"
            "INSERT INTO book_marks (user_id, book_id, title, created_at) VALUES (" + u + ", " + std::to_string(second) +
            ", 'chapter 3', '2024-01-03 00:00:00');"
            "INSERT INTO book_notes (user_id, book_id, content) VALUES (" + u + ", " + b + ", 'not in the notebook');");
    }
    // Sets just the user and the limit. The defaults for the rest mean newest first and no filter,
    // and each test changes one thing from there.
    NotebookQuery query() const {
        NotebookQuery q;
        q.user_id = user;
        q.limit = 10;
        return q;
    }
    // Returns the entry kinds in query order, which is enough to identify the entries because the
    // fixture holds one of each kind.
    std::vector<std::string> types(const NotebookQuery& q) {
        std::vector<std::string> out;
        for (const auto& e : read([&](db::Connection& c) { return notebook::find_entries(c, q); })) out.push_back(e.entry_type);
        return out;
    }
    std::int64_t second = 0;
};

TEST_F(Notebook, KindsDirectionAndPaging) {
    auto q = query();
    EXPECT_EQ(types(q), (std::vector<std::string>{"BOOKMARK", "NOTE", "HIGHLIGHT"}));
    // The direction is compared without regard to case, so this mixed spelling gives oldest first.
    q.sort_direction = "AsC";
    EXPECT_EQ(types(q), (std::vector<std::string>{"HIGHLIGHT", "NOTE", "BOOKMARK"}));
    // Text other than the accepted keyword is not an error. It falls back to newest first, so the
    // bookmark leads again.
    q.sort_direction = "ascending";
    EXPECT_EQ(types(q).front(), "BOOKMARK");
    q.entry_types = {"NOTE"};
    EXPECT_EQ(types(q), (std::vector<std::string>{"NOTE"}));
    // Entry types, unlike the direction, are matched with their case. The lower-case name selects
    // nothing, and the count agrees with the empty list.
    q.entry_types = {"note"};
    EXPECT_TRUE(types(q).empty());
    EXPECT_EQ(read([&](db::Connection& c) { return notebook::count_entries(c, q); }), 0);
    q = query();
    // The full order is BOOKMARK, NOTE, HIGHLIGHT, so skipping one and taking one leaves NOTE. The
    // count below ignores limit and offset and stays at 3, as a pager needs the total.
    q.limit = 1;
    q.offset = 1;
    EXPECT_EQ(types(q), (std::vector<std::string>{"NOTE"}));
    EXPECT_EQ(read([&](db::Connection& c) { return notebook::count_entries(c, q); }), 3);

    const auto entries = read([&](db::Connection& c) { return notebook::find_entries(c, query()); });
    // Newest first puts the oldest entry, the highlight, at the back and the bookmark at the
    // front.
    const auto& highlight = entries.back();
    EXPECT_EQ(highlight.book_title, "Dune");
    EXPECT_EQ(highlight.primary_book_type, "PDF");  // the lowest file id, whatever its kind
    EXPECT_EQ(highlight.source, "WEB");
    EXPECT_FALSE(entries.front().primary_book_type);  // a book without files
}

TEST_F(Notebook, SearchMatchesTextNoteAndTitle) {
    // The first three cases hit a highlight's text, a note's content and a book's title, in
    // whatever case. Empty text switches the search off, so all 3 entries count. The last two must
    // be taken literally: as LIKE wildcards, "%" would match everything and "sp_ce" would match
    // "spice".
    const std::pair<std::string, std::int64_t> cases[] = {{"SPICE", 1}, {"water", 1}, {"emma", 1}, {"", 3}, {"zzz", 0},
                                                          {"%", 0},     {"sp_ce", 0}};
    for (const auto& [search, expected] : cases) {
        auto q = query();
        q.search = search;
        // The count and the list are checked side by side because both must apply the same search,
        // or paging would show a wrong total.
        EXPECT_EQ(read([&](db::Connection& c) { return notebook::count_entries(c, q); }), expected) << search;
        EXPECT_EQ(static_cast<std::int64_t>(types(q).size()), expected) << search;
    }
    auto q = query();
    q.book_id = book;
    // Book and search filters apply together. Both entries of this book contain the letter, in
    // "must" and in "about".
    q.search = "u";
    EXPECT_EQ(types(q), (std::vector<std::string>{"NOTE", "HIGHLIGHT"}));
}

TEST_F(Notebook, BooksWithEntriesByTitleAtMostFifty) {
    auto books = read([&](db::Connection& c) { return notebook::find_books(c, user, std::nullopt); });
    // Dune has both a highlight and a note in the notebook but is listed once, so the result is
    // made of books, not entries.
    ASSERT_EQ(books.size(), 2u);
    EXPECT_EQ(books[0].second, "Dune");
    EXPECT_EQ(books[1].second, "Emma");
    EXPECT_EQ(read([&](db::Connection& c) { return notebook::find_books(c, user, std::string("em")); }).size(), 1u);
    // Adds 55 books with a bookmark each, which makes 57 in all, so the list must stop at its
    // limit of 50.
    for (int i = 0; i < 55; ++i) {
        const auto b = add_book("Book " + std::to_string(100 + i));
        sql("INSERT INTO book_marks (user_id, book_id) VALUES (" + std::to_string(user) + ", " + std::to_string(b) + ")");
    }
    EXPECT_EQ(read([&](db::Connection& c) { return notebook::find_books(c, user, std::nullopt); }).size(), 50u);
}

TEST_F(MarkStores, ReviewsAwardsAndFonts) {
    const auto review = [&](std::optional<std::string> date) {
        NewBookReview r;
        r.book_id = book;
        r.metadata_provider = "Amazon";
        r.date = std::move(date);
        r.spoiler = true;
        return write([&](db::Connection& c) { return book_review::create(c, r); }).id;
    };
    const auto undated = review(std::nullopt);
    const auto older = review("2023-01-01");
    const auto newer_a = review("2024-01-01");
    const auto newer_b = review("2024-01-01");
    std::vector<std::int64_t> order;
    for (const auto& r : read([&](db::Connection& c) { return book_review::find_for_book(c, book); })) order.push_back(r.id);
    // Newest date first, with undated reviews last. The two from 2024-01-01 tie, and the one
    // created later wins.
    EXPECT_EQ(order, (std::vector<std::int64_t>{newer_b, newer_a, older, undated}));
    EXPECT_EQ(read([&](db::Connection& c) { return book_review::find_by_id(c, older); })->spoiler, true);
    EXPECT_EQ(write([&](db::Connection& c) { return book_review::delete_by_book_id(c, book); }), 4u);
    // The return value is the number of rows removed, so repeating the delete gives 0 and not an
    // error.
    EXPECT_EQ(write([&](db::Connection& c) { return book_review::delete_by_book_id(c, book); }), 0u);

    write([&](db::Connection& c) {
        // Nebula is stored before Hugo, so finding Hugo at the front below shows that awards are
        // sorted by name and not by insertion.
        book_award::create(c, book, "Nebula", "1966", "Novel", "Winner");
        book_award::create(c, book, "Hugo", "1966", "Novel", "Winner");
        book_award::create(c, book, "Hugo", "1966", "Best Novel", "Winner");  // another category is another award
    });
    const auto awards = read([&](db::Connection& c) { return book_award::find_for_book(c, book); });
    ASSERT_EQ(awards.size(), 3u);
    EXPECT_EQ(awards[0].name, "Hugo");
    EXPECT_EQ(awards[2].name, "Nebula");
    // Book, name, year and category match an existing award and just the last value differs. That
    // is still a duplicate, so the write must fail; error_of gives "ok" when nothing went wrong.
    EXPECT_NE(error_of([&] { write([&](db::Connection& c) { book_award::create(c, book, "Hugo", "1966", "Novel", "x"); }); }),
              "ok");

    EXPECT_TRUE(read([](db::Connection& c) { return custom_font::find_all(c); }).empty());
    const auto font = write([](db::Connection& c) { return custom_font::create(c, "Serif", "f1.ttf", "My Serif.ttf", "ttf", 1234); });
    EXPECT_EQ(read([&](db::Connection& c) { return custom_font::find_by_id(c, font); })->file_size, 1234);
    EXPECT_TRUE(write([&](db::Connection& c) { return custom_font::remove(c, font); }));
    // remove tells whether a row was there, so the second call on the same font returns false.
    EXPECT_FALSE(write([&](db::Connection& c) { return custom_font::remove(c, font); }));
}

TEST_F(MarkStores, ViewerPreferenceUpserts) {
    CbxViewerPreference cbx;
    cbx.fit_mode = "width";
    cbx.reading_direction = "RTL";
    write([&](db::Connection& c) { viewer_preference::upsert_cbx(c, user, book, cbx); });
    // The same struct is saved again with both fields emptied, to show that they are treated
    // differently.
    cbx.reading_direction.reset();
    cbx.fit_mode.reset();
    write([&](db::Connection& c) { viewer_preference::upsert_cbx(c, user, book, cbx); });
    auto row = read([&](db::Connection& c) { return viewer_preference::find_cbx(c, user, book); });
    EXPECT_EQ(row->reading_direction, "RTL");  // a save without a direction keeps it
    EXPECT_FALSE(row->fit_mode);               // every other column is replaced
    // The id is still that of the first row, so the second save updated it in place.
    EXPECT_EQ(row->id, 1);
    // A direction that is given does overwrite the stored one; just a missing one is ignored.
    cbx.reading_direction = "LTR";
    write([&](db::Connection& c) { viewer_preference::upsert_cbx(c, user, book, cbx); });
    EXPECT_EQ(read([&](db::Connection& c) { return viewer_preference::find_cbx(c, user, book); })->reading_direction, "LTR");

    write([&](db::Connection& c) {
        viewer_preference::upsert_pdf(c, user, book, std::string("150"), std::string("odd"));
        // The second save has no zoom, and the stored "150" is cleared, not kept.
        viewer_preference::upsert_pdf(c, user, book, std::nullopt, std::string("even"));
    });
    const auto pdf = read([&](db::Connection& c) { return viewer_preference::find_pdf(c, user, book); });
    EXPECT_FALSE(pdf->zoom);
    EXPECT_EQ(pdf->spread, "even");

    EbookViewerPreference ebook;
    ebook.font_size = 18;
    ebook.gap = 0.05;
    ebook.is_dark = true;
    write([&](db::Connection& c) { viewer_preference::upsert_ebook(c, user, book, ebook); });
    const auto e = read([&](db::Connection& c) { return viewer_preference::find_ebook(c, user, book); });
    EXPECT_EQ(e->font_size, 18);
    EXPECT_EQ(e->is_dark, true);
    EXPECT_FALSE(e->hyphenate);
    // The PDF settings saved above do not appear here: the two PDF lookups have separate rows.
    EXPECT_FALSE(read([&](db::Connection& c) { return viewer_preference::find_new_pdf(c, user, book); }));

    // Puts text into a number field. Reading must fail with an error that names the column, not
    // yield some default size.
    sql("UPDATE ebook_viewer_preference SET font_size = 'large'");
    EXPECT_NE(error_of([&] { read([&](db::Connection& c) { return viewer_preference::find_ebook(c, user, book); }); })
                  .find("font_size"),
              std::string::npos);
    // Once the book is deleted, its viewer preferences must no longer be found.
    sql("DELETE FROM book WHERE id = " + std::to_string(book));
    EXPECT_FALSE(read([&](db::Connection& c) { return viewer_preference::find_cbx(c, user, book); }));
    EXPECT_FALSE(read([&](db::Connection& c) { return viewer_preference::find_pdf(c, user, book); }));
}

}  // namespace
}  // namespace folioark::core::repository
