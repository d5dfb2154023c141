// The records a Kobo is sent about its books, built from a real migrated database: the
// entitlement payload, the announced download formats, the slug, tags from shelves and magic
// shelves, the read-status mapping, the freshness tests and the reading states of a completing
// sync with what they stamp.

#include "service/kobo/entitlements.hpp"
#include "core/repository/shelf.hpp"
#include "core/repository/store_fixture.hpp"
#include "platform/json/write.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace folioark::service::kobo::entitlements {
namespace {

using nlohmann::json;
using repository::book_file::BookFileRow;
using models::enums::BookFileType;

// Every tag a sync tells, in its order.
std::vector<json> sync_tags(db::Connection& c, std::int64_t user_id, const VisibleSet& visible) {
    std::vector<json> out;
    // The first callback answers false for each text it is asked about. The second drops the text
    // it gets beside the tag, keeps the tag itself and returns true.
    visit_tags(c, user_id, visible, [](std::string_view) { return false; }, [&](std::string, json tag) {
        out.push_back(std::move(tag));
        return true;
    });
    return out;
}

// A row for the format and URL tests, with just the fields they read. No value for kb or bytes
// means the size was not recorded, which is not the same as 0.
BookFileRow file(std::int64_t id, BookFileType type, std::optional<std::int64_t> kb, bool is_book = true,
                 bool fixed = false, std::optional<std::int64_t> bytes = std::nullopt) {
    BookFileRow f;
    f.id = id;
    f.book_type = type;
    f.file_size_kb = kb;
    f.is_book = is_book;
    f.fixed_layout = fixed;
    f.file_size_bytes = bytes;
    return f;
}

TEST(KoboDownloadFormat, FollowsTypeSizeAndSettings) {
    models::KoboSettings defaults;
    models::KoboSettings comics;
    comics.convert_cbx_to_epub = true;
    comics.conversion_limit_in_mb_for_cbx = 200;
    // Copied after both comic settings are made, so the KEPUB switch is the one difference between
    // the two.
    models::KoboSettings comics_plain = comics;
    comics_plain.convert_to_kepub = false;
    struct Case {
        const char* why;
        BookFileRow f;
        // A reference to one of the settings above, which must therefore live as long as the
        // cases.
        const models::KoboSettings& s;
        const char* want;
    };
    // The EPUB limit is 100 MB on whole megabytes: 103,423 KB counts as 100 and 103,424 KB as 101.
    // Comics are held to their own limit of 200 here, so one of 150 MB is still announced as
    // KEPUB. With no recorded size neither kind is announced as converted: the EPUB stays EPUB3
    // and the comic CBZ.
    const Case cases[] = {
        {"EPUB within the limit", file(1, BookFileType::Epub, 103423), defaults, "KEPUB"},
        {"EPUB one KB past 100 MB", file(1, BookFileType::Epub, 103424), defaults, "EPUB3"},
        {"EPUB of unknown size", file(1, BookFileType::Epub, std::nullopt), defaults, "EPUB3"},
        {"fixed layout", file(1, BookFileType::Epub, 10, true, true), defaults, "EPUB3FL"},
        {"PDF", file(1, BookFileType::Pdf, 10), defaults, "PDF"},
        {"comic, conversion off", file(1, BookFileType::Cbx, 10), defaults, "CBZ"},
        {"comic within comic limit", file(1, BookFileType::Cbx, 150 * 1024), comics, "KEPUB"},
        {"comic, KEPUB off", file(1, BookFileType::Cbx, 150 * 1024), comics_plain, "EPUB3"},
        {"comic past comic limit", file(1, BookFileType::Cbx, 201 * 1024), comics, "CBZ"},
        {"comic of unknown size", file(1, BookFileType::Cbx, std::nullopt), comics, "CBZ"},
        {"audiobook", file(1, BookFileType::Audiobook, 10), defaults, "UNKNOWN"},
        {"FB2", file(1, BookFileType::Fb2, 10), defaults, "UNKNOWN"},
    };
    for (const auto& c : cases) EXPECT_EQ(download_format(c.f, c.s), c.want) << c.why;
}

TEST(KoboDownloadUrls, OnePerBookFileWithTheBooksUrl) {
    // Four files that differ in how their size is known; the one with id 7 is not a book file and
    // must give no entry.
    const std::vector<BookFileRow> files{file(3, BookFileType::Pdf, 1, true, false, 1500),
                                         file(5, BookFileType::Epub, 2),
                                         file(7, BookFileType::Epub, 2, false), file(9, BookFileType::Epub, std::nullopt)};
    const json urls = download_urls(files, models::KoboSettings{}, "http://h:8080", "tok en", 42);
    ASSERT_EQ(urls.size(), 3u);
    // The exact byte count, 1500, wins over the 1 KB beside it. The token goes into the URL as it
    // is, with its space.
    EXPECT_EQ(folioark::json::write_json(urls[0]),
              R"({"DrmType":"None","Format":"PDF","Platform":"Generic","Size":1500,"Url":"http://h:8080/api/kobo/tok en/v1/books/42/download"})");
    // Without a byte count the size is worked out from the kilobytes: 2 times 1024. With neither,
    // the last entry says 0.
    EXPECT_EQ(urls[1]["Size"], 2048);
    EXPECT_EQ(urls[1]["Format"], "KEPUB");
    EXPECT_EQ(urls[2]["Size"], 0);
    // The address holds the book's id, 42, and no file id, so the entries differ in format and
    // size but share one URL.
    EXPECT_EQ(urls[2]["Url"], urls[0]["Url"]);
}

TEST(KoboSlug, LowerCasesAndReplacesEverythingElse) {
    // Each character that is not a letter, a digit or a hyphen becomes one hyphen, and runs are
    // not joined: the colon and the space after it give two.
    EXPECT_EQ(slug("The Hobbit: or, There"), "the-hobbit--or--there");
    // Letters outside ASCII are kept and made lower case. The space, the ampersand and the next
    // space give three hyphens, the full stop one more.
    EXPECT_EQ(slug("Ärger & Co."), "ärger---co-");
    EXPECT_EQ(slug("Book 42"), "book-42");
    EXPECT_EQ(slug("well-known"), "well-known");
    // A whole number loses its decimals, other numbers keep them.
    EXPECT_EQ(series_number_text(3.0), "3");
    EXPECT_EQ(series_number_text(2.5), "2.5");
}

TEST(KoboTags, ChangedWhenABookIsVisibleDeletedOtherwise) {
    const VisibleSet visible{2};
    // Book 2 is listed twice on purpose. The visible set is a filter on this list: 1 and 3 fall
    // out, while both entries for 2 stay, in their places.
    const std::int64_t books[] = {1, 2, 3, 2};
    const json changed = build_tag_item("FA-S-1", "Fav", "c", "m", books, visible);
    EXPECT_EQ(folioark::json::write_json(changed),
              R"({"ChangedTag":{"Tag":{"Created":"c","Id":"FA-S-1","Items":[{"RevisionId":"2","Type":"ProductRevisionTagItem"},{"RevisionId":"2","Type":"ProductRevisionTagItem"}],"LastModified":"m","Name":"Fav","Type":"UserTag"}}})");
    // No listed book is in this visible set, so the same shelf is told as deleted, with an empty
    // item list instead of a missing one.
    const json deleted = build_tag_item("FA-MS-4", "None", "c", "m", books, VisibleSet{9});
    EXPECT_TRUE(deleted.contains("DeletedTag"));
    EXPECT_EQ(deleted["DeletedTag"]["Tag"]["Items"], json::array());
    EXPECT_TRUE(tag_items(books, VisibleSet{}).empty());
}

// A row with nothing set, as for a reader with no recorded activity; tests fill in just what they
// are about.
repository::UserBookProgressRow progress() { return {}; }

TEST(KoboReadStatus, MapsTheServersStatuses) {
    using models::enums::ReadStatus;
    auto row = progress();
    // The fields are the time, the status, the times started, the last start and the last finish.
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(kobo_read_status(row, "now"), (StatusInfo{"now", "ReadyToRead", 0, {}, {}}));
    row.read_status = ReadStatus::Paused;
    // A paused book still counts as being read and as started once, while an abandoned one below
    // goes back to ReadyToRead.
    EXPECT_EQ(kobo_read_status(row, "now"), (StatusInfo{"now", "Reading", 1, {}, {}}));
    row.read_status = ReadStatus::Abandoned;
    EXPECT_EQ(kobo_read_status(row, "now").status, "ReadyToRead");
    row.read_status = ReadStatus::Read;
    row.date_finished = "2024-03-01 10:00:00";
    // The stored time is rewritten from a space to a T, with seven decimals and a Z.
    EXPECT_EQ(kobo_read_status(row, "now"), (StatusInfo{"now", "Finished", 1, {}, "2024-03-01T10:00:00.0000000Z"}));
    row.date_finished = "sometime";
    // A finish date that cannot be read is left out.
    EXPECT_FALSE(kobo_read_status(row, "now").last_time_finished);
}

TEST(KoboFreshness, StatusAndProgressTests) {
    auto row = progress();
    EXPECT_FALSE(status_changed(row));
    row.read_status_modified_time = "2024-01-01 10:00:00";
    // A change that has not been sent yet counts as new, with no sent time to compare.
    EXPECT_TRUE(status_changed(row));
    // The two texts must be compared as times. As plain text the T sorts after the space, so
    // 09:59:59 would look later than 10:00:00 and the change would be missed.
    row.kobo_status_sent_time = "2024-01-01T09:59:59Z";  // one second earlier, other form
    EXPECT_TRUE(status_changed(row));
    row.kobo_status_sent_time = "2024-01-01 10:00:00";
    // Equal times mean the change was already sent; it has to be later to count.
    EXPECT_FALSE(status_changed(row));

    auto p = progress();
    p.kobo_progress_received_time = "unreadable";
    p.kobo_progress_sent_time = "2024-01-01 10:00:00";
    EXPECT_FALSE(progress_changed(p, false));  // an unreadable text never beats a readable one
    p.epub_progress_percent = 40;
    p.epub_progress = "epubcfi(/6/2)";
    p.last_read_time = "2024-01-02 10:00:00";
    // Progress from the web reader gives no reason to send until two-way sync is on, however new
    // it is.
    EXPECT_FALSE(progress_changed(p, false));
    EXPECT_TRUE(progress_changed(p, true));

    auto w = progress();
    w.epub_progress_percent = 40;
    w.last_read_time = "2024-01-02 10:00:00";
    EXPECT_FALSE(web_progress_is_newer(w, false));
    // The device has reported nothing here, so any dated web progress is newer, but again just
    // with two-way sync.
    EXPECT_TRUE(web_progress_is_newer(w, true));
    w.kobo_progress_received_time = "2024-01-02 10:00:00";
    EXPECT_FALSE(web_progress_is_newer(w, true));  // equal times: the device wins
    w.kobo_progress_received_time = "2024-01-02 09:00:00";
    // The device's report is now an hour older than the web reading, so the web position wins.
    EXPECT_TRUE(web_progress_is_newer(w, true));
}

// Adds one user to the store and offers the two calls that the payload tests repeat.
class KoboEntitlements : public repository::testing::StoreTest {
protected:
    // One-way sync is the default; tests that want the other direction set two_way on their copy.
    DeviceContext device() const { return {user, "tok", "http://kobo.test", false}; }
    // Asks for a page of one book. A book that gets no payload gives a null value, which tests use
    // to check that it was left out.
    json entitlement(std::int64_t book, DeviceContext d) {
        auto payloads = rt_.block_on(build_entitlements(*db_, nullptr, d, {book}));
        return payloads.empty() ? json() : std::move(payloads.front().second);
    }
    std::int64_t user = 0;
    void SetUp() override {
        StoreTest::SetUp();
        user = add_user("reader");
    }
};

TEST_F(KoboEntitlements, PayloadOfABookWithFullMetadata) {
    const auto book = add_book("The Hobbit: or, There", {"EPUB"});
    sql("UPDATE book_file SET is_book = 1, file_size_kb = 2 WHERE book_id = " + std::to_string(book));
    sql("UPDATE book_metadata SET subtitle = 'Sub', publisher = 'Pub', language = 'de', isbn_13 = '9780000000002', "
        "published_date = '1937-09-21', description = 'Desc', series_name = 'Middle', series_number = 3.0 "
        "WHERE book_id = " + std::to_string(book));
    // The author with the lower id sorts later by name, so the order expected below can come from
    // the names but not from the ids.
    sql("INSERT INTO author (id, name) VALUES (1, 'zed'), (2, 'Alice');"
        "INSERT INTO book_metadata_author_mapping (book_id, author_id) VALUES (" + std::to_string(book) + ", 1), (" +
        std::to_string(book) + ", 2);");
    const json payload = entitlement(book, device());
    const std::string id = std::to_string(book);
    const json& e = payload["BookEntitlement"];
    EXPECT_EQ(e["Id"], id);
    EXPECT_EQ(e["Status"], "Active");
    EXPECT_EQ(e["IsRemoved"], false);
    EXPECT_EQ(e["Created"], e["LastModified"]);
    // The active period starts when the entitlement was created and has no end.
    EXPECT_EQ(e["ActivePeriod"], json({{"From", e["Created"]}}));
    EXPECT_TRUE(e["Created"].get<std::string>().ends_with("+00:00"));
    const json& md = payload["BookMetadata"];
    EXPECT_EQ(md["Title"], "The Hobbit: or, There");
    EXPECT_EQ(md["Slug"], "the-hobbit--or--there");
    EXPECT_EQ(md["Contributors"], json({"Alice", "zed"}));
    EXPECT_EQ(md["ContributorRoles"], json({{{"Name", "Alice"}}, {{"Name", "zed"}}}));
    // The one stored publisher fills both keys.
    EXPECT_EQ(md["Publisher"], json({{"Name", "Pub"}, {"Imprint", "Pub"}}));
    EXPECT_EQ(md["Series"]["Number"], "3");
    // The id is worked out from the name, so all books of a series share it with no table of
    // series.
    EXPECT_EQ(md["Series"]["Id"], "b1ca34f82e83c52b010f86955f264e05");  // MD5 of "Middle"
    EXPECT_EQ(md["Language"], "de");
    EXPECT_EQ(md["Isbn"], "9780000000002");
    EXPECT_EQ(md["CoverImageId"], id);
    EXPECT_EQ(md["DownloadUrls"][0]["Url"], "http://kobo.test/api/kobo/tok/v1/books/" + id + "/download");
    EXPECT_EQ(md["IsSocialEnabled"], true);
    EXPECT_FALSE(payload.contains("ReadingState"));
    // Keys in byte order in the text, whole doubles with their ".0".
    const std::string text = folioark::json::write_json(payload);
    // Checked on the text because the JSON library treats 0 and 0.0 as equal, so comparing values
    // could not show a lost decimal.
    EXPECT_NE(text.find(R"("CurrentDisplayPrice":{"CurrencyCode":"USD","TotalAmount":0.0},"CurrentLoveDisplayPrice")"),
              std::string::npos)
        << text;
    EXPECT_LT(text.find("\"IsEligibleForKoboLove\""), text.find("\"IsInternetArchive\""));
    // The same series number is written twice, as the text "3" above and as a number with its
    // decimal here.
    EXPECT_NE(text.find(R"("NumberFloat":3.0)"), std::string::npos);
}

TEST_F(KoboEntitlements, BookWithoutMetadataAndMissingBooks) {
    // Inserted by hand because a book from add_book() brings its title along. This one has neither
    // metadata nor files, and its fixed id shows in the title that is made up for it.
    sql("INSERT INTO library (id, name, icon) VALUES (1, 'L', 'book'); INSERT INTO library_path (id, library_id, path) "
        "VALUES (1, 1, '/l'); INSERT INTO book (id, library_id, library_path_id) VALUES (42, 1, 1);");
    const json payload = entitlement(42, device());
    const json& md = payload["BookMetadata"];
    EXPECT_EQ(md["Title"], "Book 42");
    EXPECT_EQ(md["Slug"], "book-42");
    EXPECT_EQ(md["Language"], "en");
    // These keys must be absent altogether, not present with a null or an empty text.
    for (const char* key : {"Subtitle", "Description", "Publisher", "Isbn", "PublicationDate", "Series"}) {
        EXPECT_FALSE(md.contains(key)) << key;
    }
    // A book that does not exist and one that is marked deleted look the same to the caller: no
    // payload and no error.
    EXPECT_TRUE(entitlement(999, device()).is_null());
    sql("UPDATE book SET deleted = 1 WHERE id = 42");
    EXPECT_TRUE(entitlement(42, device()).is_null());
}

TEST_F(KoboEntitlements, ReadingStateFromProgressAndStoredState) {
    const auto book = add_book("Read", {"EPUB"});
    sql("UPDATE book_file SET is_book = 1");
    const std::string b = std::to_string(book), u = std::to_string(user);
    // A read status alone gives no reading state.
    sql("INSERT INTO user_book_progress (user_id, book_id, read_status) VALUES (" + u + ", " + b + ", 'READ')");
    EXPECT_FALSE(entitlement(book, device()).contains("ReadingState"));
    // A device report gives one, with the device's location sent back.
    sql("UPDATE user_book_progress SET kobo_progress_percent = 45.5, kobo_location = 'kobo.3.1', kobo_location_source = "
        "'ch3.xhtml', kobo_progress_received_time = '2024-03-01 10:00:00'");
    json state = entitlement(book, device())["ReadingState"];
    EXPECT_EQ(state["EntitlementId"], b);
    // The status comes from the row's READ mark, while the bookmark comes from the device's
    // report; the two are not adjusted to each other.
    EXPECT_EQ(state["StatusInfo"]["Status"], "Finished");
    // The stored 45.5 is sent as a whole number, rounded up to 46.
    EXPECT_EQ(state["CurrentBookmark"]["ProgressPercent"], 46);
    EXPECT_EQ(state["CurrentBookmark"]["LastModified"], "2024-03-01T10:00:00.0000000Z");
    EXPECT_EQ(state["CurrentBookmark"]["Location"], json({{"Value", "kobo.3.1"}, {"Source", "ch3.xhtml"}}));
    // Statistics come from a stored reading state, and this user has none yet.
    EXPECT_FALSE(state.contains("Statistics"));
    // Web-reader progress newer than the device's report wins only with two-way sync.
    sql("UPDATE user_book_progress SET epub_progress_percent = 80, last_read_time = '2024-03-02 10:00:00'");
    // The web position is a day newer, yet with one-way sync the device gets its own 46 back.
    EXPECT_EQ(entitlement(book, device())["ReadingState"]["CurrentBookmark"]["ProgressPercent"], 46);
    auto two_way = device();
    two_way.two_way = true;
    EXPECT_EQ(entitlement(book, two_way)["ReadingState"]["CurrentBookmark"]["ProgressPercent"], 80);
    // A stored state with an unreadable bookmark and no progress: a bookmark of its time alone.
    sql("DELETE FROM user_book_progress; INSERT INTO kobo_reading_state (user_id, entitlement_id, created, "
        "current_bookmark_json, statistics_json) VALUES (" + u + ", '" + b + "', '2024-01-01T00:00:00Z', 'nope', "
        "'{\"SpentReadingMinutes\":7}')");
    state = entitlement(book, device())["ReadingState"];
    EXPECT_EQ(state["Created"], "2024-01-01T00:00:00Z");
    // The stored row has a creation time but no modification time, and the missing one is left out
    // instead of being filled in.
    EXPECT_FALSE(state.contains("LastModified"));
    // The text 'nope' is not JSON. The state is still sent, with a bookmark that has a time and no
    // percentage.
    EXPECT_EQ(state["CurrentBookmark"].size(), 1u);
    EXPECT_TRUE(state["CurrentBookmark"].contains("LastModified"));
    EXPECT_EQ(state["Statistics"], json({{"SpentReadingMinutes", 7}}));
}

// Server times differ from one build to the next; everything else must not.
json without_server_times(json value) {
    // Works on its own copy and goes down through objects and arrays, so times nested deep in a
    // payload are dropped too.
    if (value.is_object()) {
        // The loop moves the iterator itself: erase() already returns the next member, and
        // stepping again would skip one.
        for (auto it = value.begin(); it != value.end();) {
            // Server times are known by their "+00:00" ending. Times from the device or from
            // stored states end in Z here, so they stay and are compared.
            if (it->is_string() && it->get<std::string>().ends_with("+00:00")) {
                it = value.erase(it);
            } else {
                *it = without_server_times(*it);
                ++it;
            }
        }
    } else if (value.is_array()) {
        for (auto& item : value) item = without_server_times(item);
    }
    return value;
}

// Books are built a page at a time, so data loaded for several books has to be handed back to the
// right one. The same books are also built one by one, and both results must match.
TEST_F(KoboEntitlements, APageGivesEachBookThePayloadItGetsAlone) {
    const auto a = add_book("Alpha", {"EPUB", "PDF"});
    const auto gone = add_book("Gone", {"EPUB"});
    const auto b = add_book("Beta", {"PDF", "EPUB"});
    const auto c = add_book("Gamma", {"EPUB"});
    const std::string u = std::to_string(user), sa = std::to_string(a), sb = std::to_string(b), sc = std::to_string(c);
    // Sizes, series and publishers are made from ids, so that two books with swapped data could
    // not look alike.
    sql("UPDATE book_file SET is_book = 1, file_size_kb = id; UPDATE book SET deleted = 1 WHERE id = " +
        std::to_string(gone) + ";"
        "UPDATE book_metadata SET series_name = 'S' || book_id, publisher = 'P' || book_id;"
        "INSERT INTO author (id, name) VALUES (1, 'Ann'), (2, 'bob'), (3, 'Cid');"
        "INSERT INTO book_metadata_author_mapping (book_id, author_id) VALUES (" + sa + ", 2), (" + sa + ", 1), (" + sc +
        ", 3);"
        "INSERT INTO user_book_progress (user_id, book_id, kobo_progress_percent, kobo_progress_received_time, "
        "kobo_location, read_status) VALUES (" + u + ", " + sa + ", 12, '2024-01-01 10:00:00', 'kobo.1.1', 'READING'), (" +
        u + ", " + sc + ", 70, '2024-02-01 10:00:00', 'kobo.7.1', 'READ');"
        "INSERT INTO kobo_reading_state (user_id, entitlement_id, created, current_bookmark_json, statistics_json) VALUES (" +
        u + ", '" + sb + "', '2024-01-01T00:00:00Z', '{\"ProgressPercent\":33}', '{\"SpentReadingMinutes\":5}');");
    // The user's file progress on each book's first file, so a mix-up between books would show.
    sql("INSERT INTO user_book_file_progress (user_id, book_file_id, content_source_progress_percent) "
        "SELECT " + u + ", MIN(id), book_id FROM book_file GROUP BY book_id");

    auto page = rt_.block_on(build_entitlements(*db_, nullptr, device(), {a, gone, b, c}));
    // Four books are asked for and three come back: the deleted one leaves no empty place, and the
    // rest keep the order of the request.
    ASSERT_EQ(page.size(), 3u);
    const std::int64_t expected_order[] = {a, b, c};
    for (std::size_t i = 0; i < page.size(); ++i) {
        const std::int64_t book = expected_order[i];
        EXPECT_EQ(page[i].first, book);
        EXPECT_EQ(without_server_times(page[i].second), without_server_times(entitlement(book, device()))) << book;
    }
    EXPECT_EQ(page[0].second["BookMetadata"]["Contributors"], json({"Ann", "bob"}));
    EXPECT_EQ(page[0].second["ReadingState"]["CurrentBookmark"]["Location"]["Value"], "kobo.1.1");
    // Beta has no progress row, so its percentage comes from the stored bookmark.
    EXPECT_EQ(page[1].second["ReadingState"]["CurrentBookmark"]["ProgressPercent"], 33);
    EXPECT_EQ(page[1].second["BookMetadata"]["DownloadUrls"].size(), 2u);
    EXPECT_EQ(page[2].second["ReadingState"]["StatusInfo"]["Status"], "Finished");
    // The file progress was filled with the book's own id, so this number shows that Gamma got its
    // own row.
    EXPECT_EQ(page[2].second["ReadingState"]["CurrentBookmark"]["ContentSourceProgressPercent"], c);
    // An empty request is valid and gives an empty page.
    EXPECT_TRUE(rt_.block_on(build_entitlements(*db_, nullptr, device(), {})).empty());
}

TEST_F(KoboEntitlements, RemovalPayload) {
    // The flag decides whether the cover's id is in the metadata: true gives "7", false leaves the
    // key out. Genre and Categories are present but empty.
    const json removed = removal_payload(7, true, "2024-01-01T00:00:00+00:00");
    EXPECT_EQ(removed["BookEntitlement"]["IsRemoved"], true);
    EXPECT_EQ(removed["BookMetadata"]["CoverImageId"], "7");
    EXPECT_EQ(removed["BookMetadata"]["Genre"], "");
    EXPECT_EQ(removed["BookMetadata"]["Categories"], json::array());
    EXPECT_FALSE(removal_payload(7, false, "t")["BookMetadata"].contains("CoverImageId"));
}

TEST_F(KoboEntitlements, TagsFromShelvesAndMagicShelves) {
    const auto a = add_book("A", {"EPUB"});
    const auto b = add_book("B", {"EPUB"});
    const auto other = add_user("other");
    std::int64_t fav = 0, kobo = 0, shared = 0;
    write([&](db::Connection& c) {
        // The odd case and the spaces test how the user's own Kobo shelf is recognised. Such a
        // shelf is not told as a tag, although it has the same books as Fav.
        kobo = repository::shelf::create(c, user, " KOBO ", "i", std::nullopt, false).id;
        fav = repository::shelf::create(c, user, "Fav", "i", std::nullopt, false).id;
        // The same name on another user's public shelf is treated like any other shelf. It has no
        // books, so it comes out as deleted.
        shared = repository::shelf::create(c, other, "Kobo", "i", std::nullopt, true).id;
        const std::int64_t books[] = {a, b};
        const std::int64_t shelves[] = {fav, kobo};
        repository::shelf::add_book(c, user, books, shelves);
        // The rule is not valid JSON. Such a shelf must not end the sync: it is told with its name
        // and times, as a shelf without books.
        c.execute("INSERT INTO magic_shelf (user_id, name, icon, filter_json, is_public, created_at, updated_at) VALUES "
                  "(?, 'Bad', 'i', 'not json', 0, '2024-02-03 04:05:06', '2024-02-03 04:05:07')",
                  user);
    });
    sql("UPDATE book SET deleted = 1 WHERE id = " + std::to_string(b));
    const auto tags = read([&](db::Connection& c) { return sync_tags(c, user, VisibleSet{a}); });
    // An assert, because the entries are read by position below.
    ASSERT_EQ(tags.size(), 3u);  // Fav, the other user's public Kobo, the magic shelf; not the own Kobo shelf
    EXPECT_EQ(tags[0]["ChangedTag"]["Tag"]["Id"], "FA-S-" + std::to_string(fav));
    EXPECT_EQ(tags[0]["ChangedTag"]["Tag"]["Items"].size(), 1u);  // the soft-deleted book is left out
    EXPECT_EQ(tags[1]["DeletedTag"]["Tag"]["Id"], "FA-S-" + std::to_string(shared));
    const json& magic = tags[2]["DeletedTag"]["Tag"];
    EXPECT_EQ(magic["Name"], "Bad");
    // The stored UTC times get a T and an explicit offset.
    EXPECT_EQ(magic["Created"], "2024-02-03T04:05:06+00:00");
    EXPECT_EQ(magic["LastModified"], "2024-02-03T04:05:07+00:00");
}

// A collection's books are read within what other users' shelves may cost a sync: another
// user's costly public shelf is left out of the sync past it, while the user's own shelf is
// read whole beside it.
TEST_F(KoboEntitlements, AnotherUsersCostlyMagicShelfIsLeftOutPastItsSteps) {
    const auto a = add_book("A", {"EPUB"});
    const auto other = add_user("other");
    // The counter runs from 1 to 20,000, so that many books are added, all in the first book's
    // library and all with the same title and description.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
        "INSERT INTO book (library_id, library_path_id) SELECT library_id, library_path_id FROM book, n WHERE book.id = " +
        std::to_string(a) +
        "; INSERT INTO book_metadata (book_id, title, description) SELECT id, 'T', 'a plain description' FROM book "
        "WHERE id NOT IN (SELECT book_id FROM book_metadata);");
    json rules = json::array();
    // No description contains a '#', so none of the 900 alternatives matches and each book has to
    // be tried against all of them: about 18 million tests for 20,000 books.
    for (int i = 0; i < 900; ++i) rules.push_back(json{{"field", "description"}, {"operator", "contains"}, {"value", "#" + std::to_string(i)}});
    const std::string rule = json{{"join", "or"}, {"rules", rules}}.dump();
    std::int64_t theirs = 0, mine = 0;
    write([&](db::Connection& c) {
        const char* insert = "INSERT INTO magic_shelf (user_id, name, icon, filter_json, is_public) VALUES (?, ?, 'i', ?, ?)";
        c.execute(insert, other, std::string("costly"), rule, 1);
        // Has to be read before the next insert, which would replace it.
        theirs = c.last_insert_rowid();
        // This shelf matches the 20,000 added books by title but not the first one, which is the
        // only visible book. It is therefore told as deleted, and still has to be told.
        c.execute(insert, user, std::string("mine"), std::string(R"({"rules":[{"field":"title","operator":"equals","value":"T"}]})"), 0);
        mine = c.last_insert_rowid();
    });
    const auto tags = read([&](db::Connection& c) { return sync_tags(c, user, VisibleSet{a}); });
    std::vector<std::string> ids;
    for (const auto& tag : tags) {
        // Each tag is an object with one member, ChangedTag or DeletedTag. Going over the members
        // collects the id from either kind.
        for (const auto& [kind, body] : tag.items()) ids.push_back(body["Tag"]["Id"].get<std::string>());
    }
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "FA-MS-" + std::to_string(theirs)), 0) << json(ids).dump();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "FA-MS-" + std::to_string(mine)), 1) << json(ids).dump();
}

TEST_F(KoboEntitlements, ReadingStatesOfACompletingSyncAreStampedOnce) {
    const auto status_book = add_book("S", {"EPUB"});
    // This book has web progress and no status change, so it separates the two reasons for sending
    // a state.
    const auto web_book = add_book("W", {"PDF", "EPUB"});
    const std::string u = std::to_string(user);
    sql("UPDATE book_file SET is_book = 1;"
        "INSERT INTO kobo_library_snapshot (id, user_id, created_date) VALUES ('snap', " + u + ", datetime('now'));"
        "INSERT INTO kobo_snapshot_book (snapshot_id, book_id) VALUES ('snap', " + std::to_string(status_book) +
        "), ('snap', " + std::to_string(web_book) + ");"
        "INSERT INTO user_book_progress (user_id, book_id, read_status, read_status_modified_time) VALUES (" + u + ", " +
        std::to_string(status_book) + ", 'READING', '2024-01-01 10:00:00');"
        "INSERT INTO user_book_progress (user_id, book_id, epub_progress_percent, epub_progress, last_read_time) VALUES (" +
        u + ", " + std::to_string(web_book) + ", 50, 'epubcfi(/6/2)', '2024-01-01 10:00:00');");
    auto states = rt_.block_on(sync_reading_states(*db_, nullptr, "snap", user, false)).states;
    ASSERT_EQ(states.size(), 1u);  // web progress is no reason without two-way sync
    EXPECT_EQ(states[0].entitlement_id, std::to_string(status_book));
    EXPECT_EQ(states[0].status_info->status, "Reading");
    // With no progress to report, the bookmark carries just a time, the same as the state's
    // creation time.
    EXPECT_EQ(states[0].current_bookmark->last_modified, states[0].created);
    EXPECT_FALSE(states[0].current_bookmark->progress_percent);
    // Sending the status must not mark the progress as sent, since none was; otherwise later
    // progress could be held back.
    EXPECT_TRUE(read([&](db::Connection& c) {
        return c.fetch_one<std::optional<std::string>>("SELECT kobo_progress_sent_time FROM user_book_progress WHERE book_id = ?",
                                                       status_book);
    }) == std::nullopt);
    // The first call stamped the status as sent, so the same call finds nothing more to tell.
    EXPECT_TRUE(rt_.block_on(sync_reading_states(*db_, nullptr, "snap", user, false)).states.empty());

    states = rt_.block_on(sync_reading_states(*db_, nullptr, "snap", user, true)).states;
    // The one-way calls left the web book unstamped, so turning two-way sync on still brings it
    // up. The status book is not repeated.
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].current_bookmark->progress_percent, 50);
    EXPECT_TRUE(rt_.block_on(sync_reading_states(*db_, nullptr, "snap", user, true)).states.empty());
    // A snapshot id that does not exist gives no states and no error.
    EXPECT_TRUE(rt_.block_on(sync_reading_states(*db_, nullptr, "other", user, true)).states.empty());
}

// A page with room for one state takes one, stamps only it and tells that more wait; each is
// told once across the pages, a web position without a time of reading among them, alone or
// beside a changed status.
TEST_F(KoboEntitlements, ReadingStatesPageByTheirBytesEachStampedOnce) {
    const std::string u = std::to_string(user);
    std::vector<std::int64_t> books;
    // P1 and P2 have a changed status, P3 has just a web position without a time, and P4 has both.
    for (const char* title : {"P1", "P2", "P3", "P4"}) books.push_back(add_book(title, {"EPUB"}));
    sql("INSERT INTO kobo_library_snapshot (id, user_id, created_date) VALUES ('snap', " + u + ", datetime('now'));"
        "INSERT INTO kobo_snapshot_book (snapshot_id, book_id) SELECT 'snap', id FROM book;"
        "INSERT INTO user_book_progress (user_id, book_id, read_status, read_status_modified_time) VALUES (" + u + ", " +
        std::to_string(books[0]) + ", 'READ', '2024-01-01 10:00:00'), (" + u + ", " + std::to_string(books[1]) +
        ", 'READING', '2024-01-01 10:00:00');"
        "INSERT INTO user_book_progress (user_id, book_id, epub_progress_percent, epub_progress) VALUES (" + u + ", " +
        std::to_string(books[2]) + ", 40, 'epubcfi(/6/2)');"
        "INSERT INTO user_book_progress (user_id, book_id, read_status, read_status_modified_time, epub_progress_percent, "
        "epub_progress) VALUES (" + u + ", " + std::to_string(books[3]) + ", 'READING', '2024-01-01 10:00:00', 60, "
        "'epubcfi(/6/4)');");
    std::vector<std::string> told;
    bool more = true;
    // Four pages are expected. The bound of six ends the loop if the stamps fail to work and
    // states keep coming.
    for (int page = 0; page < 6 && more; ++page) {
        // The last argument is the room in bytes. One byte is less than any state needs, yet each
        // page must still carry one, or a large state would block the sync for good.
        const auto got = rt_.block_on(sync_reading_states(*db_, nullptr, "snap", user, true, 1));
        ASSERT_EQ(got.states.size(), 1u) << "page " << page;
        EXPECT_GT(got.bytes, 1u);
        told.push_back(got.states[0].entitlement_id);
        // The fourth page already says that nothing waits. If it did not, a fifth page would come
        // back empty and fail the check on the count.
        more = got.more;
    }
    EXPECT_FALSE(more);
    EXPECT_EQ(told, (std::vector<std::string>{std::to_string(books[0]), std::to_string(books[1]), std::to_string(books[2]),
                                              std::to_string(books[3])}));
    EXPECT_TRUE(rt_.block_on(sync_reading_states(*db_, nullptr, "snap", user, true)).states.empty());
    // With no room and nothing waiting, the page is empty and must not ask for another one.
    const auto none = rt_.block_on(sync_reading_states(*db_, nullptr, "snap", user, true, 0));
    EXPECT_TRUE(none.states.empty());
    EXPECT_FALSE(none.more);
}

}  // namespace
}  // namespace folioark::service::kobo::entitlements
