// The Kobo shelf check on a real migrated database: which shelf is the Kobo shelf, which file
// decides a book, the comic conversion settings, and the text that names refused books.

#include "service/kobo/compatibility.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/app_settings.hpp"
#include "core/repository/shelf.hpp"
#include "core/repository/store_fixture.hpp"

#include <gtest/gtest.h>

namespace folioark::service::kobo {
namespace {

using Ids = std::vector<std::int64_t>;

class KoboCompatibility : public repository::testing::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        user = add_user("reader");
        other = add_user("other");
        write([&](db::Connection& c) {
            kobo = repository::shelf::create(c, user, " KOBO ", "book", std::nullopt, false).id;
            plain = repository::shelf::create(c, user, "Plain", "book", std::nullopt, false).id;
            others_kobo = repository::shelf::create(c, other, "Kobo", "book", std::nullopt, true).id;
        });
        epub = add_book("Alpha", {"EPUB"});
        pdf = add_book("Beta", {"PDF"});
        comic = add_book("Gamma", {"CBX"});
        mixed = add_book("Delta", {"EPUB", "PDF"});
        sql("UPDATE book_file SET is_book = 1, file_size_kb = 102400");
    }
    // The refusal text, or "ok".
    std::string check(std::int64_t for_user, const Ids& shelves, const Ids& books) {
        return read([&](db::Connection& c) {
            try {
                ensure_kobo_compatible(c, for_user, shelves, books);
            } catch (const ApiError& e) {
                return e.payload();
            }
            return std::string("ok");
        });
    }
    static std::string refused(const std::string& names) {
        return "Only EPUB books (and CBX comics when CBX to EPUB conversion is enabled) can be added to the Kobo shelf. "
               "Not Kobo-compatible: " + names;
    }

    std::int64_t user = 0, other = 0, kobo = 0, plain = 0, others_kobo = 0;
    std::int64_t epub = 0, pdf = 0, comic = 0, mixed = 0;
};

TEST_F(KoboCompatibility, OnlyTheUsersOwnKoboShelfIsChecked) {
    EXPECT_EQ(check(user, {plain}, {pdf}), "ok");
    EXPECT_EQ(check(user, {kobo}, {}), "ok");
    EXPECT_EQ(check(user, {}, {pdf}), "ok");
    EXPECT_EQ(check(user, {others_kobo}, {pdf}), "ok");  // another user's public "Kobo" shelf
    EXPECT_EQ(check(other, {others_kobo}, {pdf}), refused("\"Beta\""));
    EXPECT_EQ(check(user, {plain, kobo}, {epub, pdf}), refused("\"Beta\""));
    // A second shelf the name rule picks (after " KOBO " in name order) feeds the device's
    // library too, so it is checked as well.
    const auto second = write([&](db::Connection& c) {
        return repository::shelf::create(c, user, "kobo\u00a0", "book", std::nullopt, false).id;
    });
    EXPECT_EQ(check(user, {second}, {pdf}), refused("\"Beta\""));
    EXPECT_EQ(check(user, {kobo}, {pdf}), refused("\"Beta\""));
}

TEST_F(KoboCompatibility, TheFirstBookFileDecidesAndEachRefusedBookIsNamedOnce) {
    EXPECT_EQ(check(user, {kobo}, {epub, mixed}), "ok");
    EXPECT_EQ(check(user, {kobo}, {pdf, epub, pdf, pdf, 4711}), refused("\"Beta\", book 4711"));
    // A book whose only file is no book file has nothing to send.
    sql("UPDATE book_file SET is_book = 0 WHERE book_id = " + std::to_string(epub));
    EXPECT_EQ(check(user, {kobo}, {epub}), refused("\"Alpha\""));
}

TEST_F(KoboCompatibility, ComicsPassOnlyWhenConvertedAndSmallEnough) {
    EXPECT_EQ(check(user, {kobo}, {comic}), refused("\"Gamma\""));
    write([](db::Connection& c) { repository::app_settings::set(c, "kobo_conversion", "convert_cbx_to_epub", "true"); });
    EXPECT_EQ(check(user, {kobo}, {comic}), "ok");  // exactly the 100 MB default
    sql("UPDATE book_file SET file_size_kb = 102401 WHERE book_id = " + std::to_string(comic));
    EXPECT_EQ(check(user, {kobo}, {comic}), refused("\"Gamma\""));
    sql("UPDATE book_file SET file_size_kb = NULL WHERE book_id = " + std::to_string(comic));
    EXPECT_EQ(check(user, {kobo}, {comic}), refused("\"Gamma\""));
}

}  // namespace
}  // namespace folioark::service::kobo
