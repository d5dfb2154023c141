// Span maps looked up for several book files at once, from a real migrated database: only a map
// made from the file's current content and readable as stored is used, and every file asked for
// gets an entry so the bookmark builder does not look it up again.

#include "service/kobo/bookmark_location.hpp"
#include "core/repository/store_fixture.hpp"

#include <gtest/gtest.h>

namespace folioark::service::kobo::bookmark_location {
namespace {

using core::models::enums::BookFileType;

// Stores one span map, or none, for each of several EPUB files and checks which of them the
// lookups accept. A case becomes one book with one file, and files and cases stay in step by
// index. The lookup for many files returns entries keyed by book file id, with an empty optional
// where no usable map exists, and the lookup for one file has to agree with it.
constexpr const char* chapters =
    R"([{"sourceHref":"OEBPS/ch1.xhtml","normalizedHref":"OEBPS/ch1.xhtml","spineIndex":0,)"
    R"("globalStartProgress":0.0,"globalEndProgress":1.0,"spans":[{"id":"kobo.1.1","progression":0.0}]}])";

class StoredSpanMaps : public core::repository::testing::StoreTest {};

TEST_F(StoredSpanMaps, OnlyCurrentReadableMapsOfReflowableEpubs) {
    struct Case {
        const char* why;
        std::optional<std::string> current_hash;
        bool fixed_layout;
        std::optional<std::string> stored_hash;  // none: no row
        std::string stored_json;
        bool expect_map;
    };
    // The same chapters wrapped in an object, so the first two cases differ in the outer form
    // alone.
    const std::string object_form = std::string(R"({"chapters":)") + chapters + "}";
    const Case cases[] = {
        {"object form, as the download stores it", "h1", false, "h1", object_form, true},
        {"bare chapter array of older rows", "h1", false, "h1", chapters, true},
        {"made from an older version of the file", "h2", false, "h1", object_form, false},
        {"unreadable text", "h1", false, "h1", "{\"chapters\":[{}]}", false},
        {"no row", "h1", false, std::nullopt, "", false},
        {"file hash of white space", " ", false, " ", object_form, false},
        {"fixed layout", "h1", true, "h1", object_form, false},
    };
    std::vector<BookFileRow> files;
    for (const auto& c : cases) {
        const auto book = add_book(c.why, {"EPUB"});
        // The generated file id is needed for the rows written next.
        auto file = read([&](core::db::Connection& conn) {
            return conn.fetch_one<BookFileRow>("SELECT * FROM book_file WHERE book_id = ?", book);
        });
        write([&](core::db::Connection& conn) {
            conn.execute("UPDATE book_file SET current_hash = ?, fixed_layout = ? WHERE id = ?", c.current_hash,
                         c.fixed_layout ? 1 : 0, file.id);
            if (c.stored_hash) {
                conn.execute("INSERT INTO kobo_span_map (book_file_id, file_hash, span_map_json) VALUES (?, ?, ?)", file.id,
                             *c.stored_hash, c.stored_json);
            }
        });
        // The row was fetched before the UPDATE, so the struct the lookups receive is given the
        // same hash and layout by hand.
        file.current_hash = c.current_hash;
        file.fixed_layout = c.fixed_layout;
        file.book_type = BookFileType::Epub;
        files.push_back(file);
    }
    std::vector<const BookFileRow*> asked;
    // Pointers are taken once the vector is complete: a later push_back could move the rows and
    // leave them dangling.
    for (const auto& f : files) asked.push_back(&f);
    const auto maps = read([&](core::db::Connection& c) { return stored_span_maps(c, asked); });
    // Seven files give seven entries although two have a usable map, so a file without one is
    // present as an empty entry.
    ASSERT_EQ(maps.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& entry = maps.at(files[i].id);
        EXPECT_EQ(entry.has_value(), cases[i].expect_map) << cases[i].why;
        if (entry) {
            ASSERT_EQ(entry->chapters.size(), 1u) << cases[i].why;
            EXPECT_EQ(entry->chapters[0].spans[0].id, "kobo.1.1") << cases[i].why;
        }
        // The one-file lookup follows the same rule.
        EXPECT_EQ(read([&](core::db::Connection& c) { return stored_span_map(c, files[i]).has_value(); }),
                  cases[i].expect_map)
            << cases[i].why;
    }
    // Asking for no files is allowed and gives an empty result.
    EXPECT_TRUE(read([](core::db::Connection& c) { return stored_span_maps(c, {}); }).empty());
}

}  // namespace
}  // namespace folioark::service::kobo::bookmark_location
