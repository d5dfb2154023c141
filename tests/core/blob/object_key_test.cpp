#include "core/blob/object_cache.hpp"
#include "core/blob/object_key.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace folioark::core::blob {
namespace {

TEST(ObjectKey, NormalisesValidKeysAndNamesTheFaultOfInvalidOnes) {
    struct Case {
        std::string key;
        std::optional<std::string> path;  // nullopt: invalid
    };
    std::vector<Case> cases = {
        {"books/1/2.epub", "books/1/2.epub"},
        {"/books/1/2.epub", "books/1/2.epub"},
        {"books/", "books"},
        {"/", ""},
        {"", ""},
        {"covers/Ünï $.jpg", "covers/Ünï $.jpg"},
        {"a/.hidden/..x", "a/.hidden/..x"},
        {"books//2.epub", std::nullopt},
        {"//books", std::nullopt},
        {"books/../x", std::nullopt},
        {"covers/./5.jpg", std::nullopt},
        {"..", std::nullopt},
        {std::string("a/b\x01"), std::nullopt},
        {std::string("a/b\x7f"), std::nullopt},
        {"a\nb", std::nullopt},
    };
    for (const auto& c : cases) {
        auto check = normalise_key(c.key);
        if (c.path) {
            EXPECT_FALSE(check.error) << c.key << ": " << *check.error;
            EXPECT_EQ(check.path, *c.path) << c.key;
        } else {
            EXPECT_TRUE(check.error) << c.key << " accepted as " << check.path;
        }
    }
}

TEST(ObjectKey, BookFileKeysTakeOnlyIdsAndTheLowerCasedExtension) {
    struct Case {
        std::string name;
        std::string key;
    };
    std::vector<Case> cases = {
        {"Saga.EPUB", "books/7/12.epub"},
        {"README", "books/7/12.bin"},
        {"archive.tar.GZ", "books/7/12.gz"},
        {"name.", "books/7/12.bin"},
        {".hidden", "books/7/12.bin"},
        {"sub/Book.Mobi", "books/7/12.mobi"},
        {"dir/", "books/7/12.bin"},
        {"x.cbz-old", "books/7/12.cbz-old"},
        {"..", "books/7/12.bin"},
        {"book.ÉPUB", "books/7/12.épub"},
        {"book.\xff\xfe", "books/7/12.bin"},
    };
    for (const auto& c : cases) EXPECT_EQ(object_key_for_book_file(7, 12, c.name), c.key) << c.name;
}

TEST(ObjectKey, ArtifactNamesStayInsideTheirDirectory) {
    EXPECT_EQ(artifact_file_name("covers/12.jpg", "9b2c-4"), "covers_12.jpg-9b2c-4");
    EXPECT_EQ(artifact_file_name("covers/12.jpg", "\"9b2c-4\""), "covers_12.jpg-9b2c-4");
    EXPECT_EQ(artifact_file_name("thumbnails/7.webp", ""), "thumbnails_7.webp-");
    EXPECT_EQ(artifact_file_name("covers/Ünï.jpg", "a"), "covers_Ünï.jpg-a");
    EXPECT_EQ(artifact_file_name("../x", "../.."), ".._x-");
    // An invalid UTF-8 byte is one unsafe character.
    EXPECT_EQ(artifact_file_name("a\xffz", "v٣"), "a_z-v٣");
}

// Every kind written in versions gets a fresh key that names it back (a payload's, the file its
// ids name); intake files keep their names; keys that only look like versions are none.
TEST(ObjectKey, VersionKeysNameTheirRecordAndNeverRepeat) {
    for (const auto& layout : object_layouts()) {
        const std::string name = layout_key(layout.kind, "7", layout.sample_second);
        SCOPED_TRACE(name);
        const std::string first = key_for_new_object(name), second = key_for_new_object(name);
        // A name a client gave the shape of a version ("Same.v0123….epub" beside "Same.epub")
        // is a version only in a kind the server versions, whose names it makes itself.
        EXPECT_EQ(name_of_version_key(new_version_key(name)), layout.versioned ? std::optional(name) : std::nullopt);
        if (!layout.versioned) {
            EXPECT_EQ(first, name);
            EXPECT_FALSE(name_of_version_key(first));
            continue;
        }
        EXPECT_NE(first, name);
        EXPECT_NE(first, second);
        EXPECT_EQ(first.size(), name.size() + version_mark_bytes);
        EXPECT_EQ(name_of_version_key(first), name);
        // The extension stays last: types and the orphan collection's id rules read it there.
        EXPECT_EQ(first.substr(first.rfind('.')), name.substr(name.rfind('.')));
        EXPECT_EQ(parse_object_key(first), parse_object_key(name));
    }
    EXPECT_EQ(name_of_version_key("covers/audiobook_3.v0123456789abcdef0123456789abcdef.webp"), "covers/audiobook_3.webp");
    for (const char* none : {"covers/3.jpg", "covers/3.vXYZ.jpg", "covers/3.v0123456789ABCDEF0123456789ABCDEF.jpg",
                             "covers/.v0123456789abcdef0123456789abcdef.jpg", "books/1/2.epub", "bookdrop/a.v1.epub"}) {
        EXPECT_FALSE(name_of_version_key(none)) << none;
    }
}

// The how-to that says what the store holds lists every kind as the table declares it: its
// key, the tables naming it and what the collection takes of it.
TEST(ObjectKinds, TheStoreHowToListsEachKindAsDeclared) {
    std::ifstream in(std::filesystem::path(FOLIOARK_SOURCE_DIR) / "docs/how-to/keep-the-books-in-an-object-store.md");
    const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(page.empty());
    for (const auto& kind : object_layouts()) {
        ASSERT_EQ(kind.grace, std::chrono::hours(24)) << "the page says a day";
        const char* collected = kind.collector == Collector::Orphans        ? "once no row names it, a day after its write"
                                : kind.collector == Collector::VersionsOnly ? "only its versions no record serves"
                                                                            : "only the bytes a finalize (or a refused discard) retired";
        const std::string row = "| " + std::string(kind.name) + " | `" + std::string(kind.layout) + "` | " +
                                std::string(kind.naming_tables) + " | " + collected + " |";
        EXPECT_NE(page.find(row), std::string::npos) << row;
    }
}

}  // namespace
}  // namespace folioark::core::blob
