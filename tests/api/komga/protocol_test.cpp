// The pure pieces of the Komga wire forms: series ids both ways, media kinds, the size text,
// the clean transformation and paging.

#include "api/komga/builders.hpp"
#include "api/komga/protocol.hpp"
#include "api/mobile/summary.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace folioark::api::komga {
namespace {

// Plain function calls checked against tables of inputs and expected outputs, with no server or
// database behind them. The loops stream the input into the failure message, so a broken row can
// be told from its neighbours, and EXPECT lets the remaining rows run. Series ids are covered in
// both directions, but the two are not inverses: building an id lowers letters and replaces
// characters, so parsing gives back only the altered name. The later tests cover file type tables,
// rounding, recursive JSON cleaning, page arithmetic at its limits and number text.
TEST(KomgaSeriesId, KeysLowerEveryCharacterAndDashTheRest) {
    struct Case {
        std::int64_t library;
        std::string name, id;
    };
    for (const auto& c : std::vector<Case>{
             {12, "Akira", "12-akira"},
             {12, "Ōoku", "12--oku"},  // the lower-cased ō is not ASCII
             {3, "Spider-Man: Blue", "3-spider-man--blue"},
             {3, "Alpha & Omega: Vol 2", "3-alpha---omega--vol-2"},
             {12, "Été 1", "12--t--1"},
             {1, "", "1-"},
         })
        EXPECT_EQ(series_id(c.library, c.name), c.id) << c.name;
}

// Only the first dash separates number from name, so later dashes stay in the name. A leading dash
// leaves nothing before it, which is why "-12-x" gives no value instead of a negative id. A plus
// sign is accepted before digits but not alone, and a number too large for 64 bits gives no value.
TEST(KomgaSeriesId, ParsesAtTheFirstDash) {
    using Parsed = std::optional<std::pair<std::int64_t, std::string>>;
    struct Case {
        std::string id;
        Parsed parsed;
    };
    for (const auto& c : std::vector<Case>{
             {"12-akira", Parsed{{12, "akira"}}},
             {"12-", Parsed{{12, ""}}},
             {"+12-x", Parsed{{12, "x"}}},
             {"3-spider-man--blue", Parsed{{3, "spider-man--blue"}}},
             {"-12-x", std::nullopt},
             {"akira", std::nullopt},
             {"x-akira", std::nullopt},
             {"+-x", std::nullopt},
             {"99999999999999999999-a", std::nullopt},
         })
        EXPECT_EQ(parse_series_id(c.id), c.parsed) << c.id;
}

TEST(KomgaMedia, TypeAndProfileByFileType) {
    struct Case {
        std::string type, media, profile;
    };
    // AZW has no entry of its own although AZW3 has one: it gets the same fallback pair as an
    // unknown type.
    for (const auto& c : std::vector<Case>{{"CBX", "application/x-cbz", "DIVINA"},
                                           {"FB2", "application/fictionbook2+zip", "DIVINA"},
                                           {"MOBI", "application/x-mobipocket-ebook", "EPUB"},
                                           {"AZW3", "application/vnd.amazon.ebook", "EPUB"},
                                           {"AZW", "application/zip", "UNKNOWN"},
                                           {"UNKNOWN", "application/zip", "UNKNOWN"}}) {
        EXPECT_EQ(media_type_for(c.type), c.media) << c.type;
        EXPECT_EQ(media_profile_for(c.type), c.profile) << c.type;
    }
}

TEST(KomgaBookRecord, SizeTextRoundsTiesToEven) {
    struct Case {
        std::int64_t bytes;
        std::string text;
    };
    // The unit changes at exactly 1024, so 1023 KiB is still shown in KiB. Plain bytes carry no
    // decimal. 2304 KiB is 2.25 MiB, a tie that goes to the even digit 2.
    for (const auto& c : std::vector<Case>{{0, "0 B"},
                                           {1023 * 1024, "1023.0 KiB"},
                                           {512 * 1024, "512.0 KiB"},
                                           {1024 * 1024, "1.0 MiB"},
                                           {2560 * 1024, "2.5 MiB"},
                                           {2304 * 1024, "2.2 MiB"},  // 2.25 exactly
                                           {2406 * 1024, "2.3 MiB"}})  // 2.3496...
        EXPECT_EQ(size_text(c.bytes), c.text) << c.bytes;
}

TEST(KomgaClean, DropsLocksNullsAndEmptyArraysAtEveryLevel) {
    auto value = nlohmann::json::parse(R"({
        "titleLock": false, "a_lock": true, "Lock": 1, "keep": "", "off": false, "gone": null, "none": [],
        "nested": {"onlyLock": true}, "lists": [[], null, {"xLock": 1, "y": 2}]
    })");
    clean_json(value);
    // Null and empty arrays are dropped only as object members; as array elements they stay, so
    // positions in a list do not shift. An object emptied by the cleaning also stays, as do empty
    // strings and false.
    EXPECT_EQ(value, nlohmann::json::parse(R"({
        "keep": "", "off": false, "nested": {}, "lists": [[], null, {"y": 2}]
    })"));
}

TEST(KomgaPaging, PageFieldsFollowTheTotal) {
    struct Case {
        std::int64_t page, total, items;
        std::int64_t pages;
        bool first, last;
    };
    // 41 entries at 20 a page make 3 pages, the last holding one entry. Page 5 lies past the end
    // and still counts as last, and an empty total is first and last at once with 0 pages.
    for (const auto& c : std::vector<Case>{{0, 41, 20, 3, true, false},
                                           {2, 41, 1, 3, false, true},
                                           {5, 41, 0, 3, false, true},
                                           {0, 0, 0, 0, true, true}}) {
        const Paging paging{c.page, 20};
        const auto page = make_page(std::vector<int>(static_cast<std::size_t>(c.items)), paging, c.total);
        EXPECT_EQ(page.total_pages, c.pages) << c.page;
        EXPECT_EQ(page.first, c.first) << c.page;
        EXPECT_EQ(page.last, c.last) << c.page;
        EXPECT_EQ(page.empty, c.items == 0) << c.page;
    }
    KomgaPageQuery query;
    query.page = -4;
    query.size = 500;
    EXPECT_EQ(paging_of(query).page, 0);
    EXPECT_EQ(paging_of(query).size, 100);
    // A page that far out selects nothing rather than wrapping around.
    const Paging far{std::numeric_limits<std::int64_t>::max() / 2, 20};
    // Half the 64-bit maximum times 20 does not fit, so the offset has no value and the slice is
    // empty.
    EXPECT_FALSE(far.offset());
    EXPECT_TRUE(page_slice(std::vector<int>{1, 2, 3}, far).empty());
}

TEST(MobileSeriesNumber, PlainDecimalWithoutExponent) {
    EXPECT_EQ(mobile::series_number_text(3.0), "3");
    EXPECT_EQ(mobile::series_number_text(2.5), "2.5");
    EXPECT_EQ(mobile::series_number_text(10.25), "10.25");
    // Default floating point formatting would write this value with an exponent.
    EXPECT_EQ(mobile::series_number_text(1e-7), "0.0000001");
    EXPECT_EQ(mobile::series_number_text(-1.5), "-1.5");
}

}  // namespace
}  // namespace folioark::api::komga
