// The reviewed metadata of a bookdrop file as the finalize reads it: which members are
// applied, the file stem a title is compared with, the cover address, and the strict reading
// of the members into a metadata update.

#include "service/bookdrop/reviewed.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace folioark::service {
namespace {

TEST(ReviewedMetadata, FilterAndCoverAddress) {
    // Dropped are the format, the cover address, a title equal to the stem, blank text, an empty
    // array and null. Zero, false and an empty object are values and stay, so a test for emptiness
    // must not treat them as missing.
    const nlohmann::json reviewed = {{"format", "EPUB"},       {"thumbnailUrl", "https://x/c.jpg"},
                                     {"title", "Saltglass"},   {"subtitle", " \t "},
                                     {"authors", nlohmann::json::array()}, {"series", nullptr},
                                     {"seriesNumber", 0},      {"abridged", false},
                                     {"comicMetadata", nlohmann::json::object()}};
    EXPECT_EQ(bookdrop::filter_reviewed_metadata(reviewed, "Saltglass"),
              nlohmann::json({{"seriesNumber", 0}, {"abridged", false}, {"comicMetadata", nlohmann::json::object()}}));
    // The comparison with the stem is exact: one trailing blank makes the title differ, and it is
    // kept untrimmed.
    EXPECT_EQ(bookdrop::filter_reviewed_metadata({{"title", "Saltglass "}}, "Saltglass"), nlohmann::json({{"title", "Saltglass "}}));

    struct Stem {
        const char* name;
        std::optional<std::string> stem;
    };
    // The cut is at the last dot, so "a.b.cbz" gives "a.b". A dot in first place starts no
    // extension, and ".." has no stem at all.
    for (const Stem& c : {Stem{"Saltglass.epub", "Saltglass"}, Stem{"a.b.cbz", "a.b"}, Stem{".hidden", ".hidden"},
                          Stem{"plain", "plain"}, Stem{"..", std::nullopt}}) {
        EXPECT_EQ(bookdrop::file_stem(c.name), c.stem) << c.name;
    }

    struct Url {
        nlohmann::json value;
        std::optional<std::string> url;
    };
    for (const Url& c : {Url{" https://h/c.jpg ", "https://h/c.jpg"}, Url{"http://h", "http://h"}, Url{"http://", "http://"}, Url{"http:/", std::nullopt},
                         Url{"HTTPS://h/c.jpg", std::nullopt}, Url{"ftp://h/c.jpg", std::nullopt},
                         Url{"/covers/1.jpg", std::nullopt}, Url{42, std::nullopt}}) {
        EXPECT_EQ(bookdrop::reviewed_cover_url({{"thumbnailUrl", c.value}}), c.url) << c.value.dump();
    }

    // The unknown member is ignored whatever it holds, and the integer rating is widened to 4.0.
    const auto payload = bookdrop::metadata_update_from_json(
        {{"title", "T"}, {"pageCount", 3}, {"rating", 4}, {"tags", nlohmann::json::array({"a"})}, {"titleLocked", true}, {"unknown", nlohmann::json::array({1})},
         {"comicMetadata", {{"issueNumber", "7"}, {"manga", true}, {"pencillers", nlohmann::json::array({"P"})}}}});
    EXPECT_EQ(payload.title, "T");
    EXPECT_EQ(payload.page_count, 3);
    EXPECT_EQ(payload.rating, 4.0);
    EXPECT_EQ(payload.title_locked, true);
    // ASSERT ends the test here, because the next lines dereference the optional.
    ASSERT_TRUE(payload.comic_metadata);
    EXPECT_EQ(payload.comic_metadata->issue_number, "7");
    EXPECT_EQ(payload.comic_metadata->pencillers, std::vector<std::string>{"P"});
    struct Bad {
        nlohmann::json object;
        const char* error;
    };
    // Nothing is converted: "12" is not parsed and 1.5 is not truncated. 4294967296 is 2^32, whose
    // low 32 bits are zero, so a plain narrowing would silently store 0. An error inside
    // comicMetadata names the inner member alone, "manga".
    for (const Bad& c : {Bad{{{"pageCount", "12"}}, "pageCount: expected an integer"},
                         Bad{{{"pageCount", 1.5}}, "pageCount: expected an integer"},
                         Bad{{{"pageCount", 4294967296LL}}, "pageCount: expected a 32-bit integer"},
                         Bad{{{"authors", nlohmann::json::array({"a", 1})}}, "authors: expected an array of strings"},
                         Bad{{{"abridged", "yes"}}, "abridged: expected a boolean"},
                         Bad{{{"comicMetadata", {{"manga", 1}}}}, "manga: expected a boolean"},
                         Bad{{{"comicMetadata", "x"}}, "comicMetadata: expected an object"}}) {
        try {
            bookdrop::metadata_update_from_json(c.object);
            // Reached only when the call accepted the object; the dump tells which row it was.
            ADD_FAILURE() << c.object.dump();
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

}  // namespace
}  // namespace folioark::service
