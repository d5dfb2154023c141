// A stored file's page listing is made once per stored version: a reader's loop over a comic
// asks for it on every page, and a hostile archive once cost most of a second of file work on
// every request only to be refused again.

#include "api/readers/page_lists.hpp"

#include "media/readers/comic_pages.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>

namespace folioark::api::readers {
namespace {

using Pages = std::vector<std::string>;
using core::repository::book_file::BookFileRow;
namespace comic = media::readers;

BookFileRow stored(std::int64_t id, std::optional<std::string> etag, std::optional<std::string> hash) {
    BookFileRow row;
    row.id = id;
    row.object_key = "books/1/" + std::to_string(id);
    row.object_etag = std::move(etag);
    row.current_hash = std::move(hash);
    return row;
}

struct Listing {
    PageListCache<Pages> cache{1u << 20};
    std::atomic<int> listed{0};

    // The listing of `version` as a reader asks for it, with what the archive gives this time;
    // the text of its failure, when it fails.
    std::string ask(runtime::Runtime& rt, const std::optional<std::string>& version, std::function<Pages()> archive) {
        return rt.block_on([&]() -> runtime::Task<std::string> {
            auto list = [&] {
                ++listed;
                return archive();
            };
            try {
                auto listing = kept_listing<comic::ComicPageError, comic::ComicPageListTooLong>(
                    cache, version, std::move(list), "CBX parse error", "a.cbz", runtime::FileWorkFor({}, 1));
                const auto pages = co_await std::move(listing);
                co_return std::to_string(pages->size()) + " pages";
            } catch (const std::exception& e) {
                co_return std::string(e.what());
            }
        }());
    }
};

TEST(PageLists, AListingIsMadeOncePerStoredVersionAndARefusalAsTooLargeIsKept) {
    runtime::Runtime rt(2);
    Listing l;
    const auto v1 = stored_version(stored(5, "etag-1", "hash"));
    ASSERT_TRUE(v1);
    const auto three = [] { return Pages{"1.png", "2.png", "3.png"}; };
    EXPECT_EQ(l.ask(rt, v1, three), "3 pages");
    EXPECT_EQ(l.ask(rt, v1, three), "3 pages");
    EXPECT_EQ(l.listed.load(), 1);

    // The file rewritten: another version, listed afresh.
    const auto v2 = stored_version(stored(5, "etag-2", "hash"));
    EXPECT_NE(v1, v2);
    EXPECT_EQ(l.ask(rt, v2, [] { return Pages{"1.png"}; }), "1 pages");
    EXPECT_EQ(l.listed.load(), 2);

    // Refused as too large, and again without a second listing.
    const auto big = stored_version(stored(6, "etag", std::nullopt));
    const auto too_long = []() -> Pages { throw comic::ComicPageListTooLong("Too many pages (more than 100000)"); };
    EXPECT_EQ(l.ask(rt, big, too_long), "Bad request: Could not read a.cbz: Too many pages (more than 100000)");
    EXPECT_EQ(l.ask(rt, big, three), "Bad request: Could not read a.cbz: Too many pages (more than 100000)");
    EXPECT_EQ(l.listed.load(), 3);
    const auto budget = stored_version(stored(7, "etag", std::nullopt));
    const auto past_budget = []() -> Pages { throw core::budget::BudgetExceeded("Archive holds more than 4000000 items"); };
    EXPECT_EQ(l.ask(rt, budget, past_budget), "Bad request: Could not read a.cbz: Archive holds more than 4000000 items");
    EXPECT_EQ(l.ask(rt, budget, three), "Bad request: Could not read a.cbz: Archive holds more than 4000000 items");
    EXPECT_EQ(l.listed.load(), 4);

    // Another failure may not come again (the disk, the store): it is not kept.
    const auto flaky = stored_version(stored(8, "etag", std::nullopt));
    EXPECT_EQ(l.ask(rt, flaky, []() -> Pages { throw comic::ComicPageError("Cannot open CBZ: No such file"); }),
              "Bad request: Could not read a.cbz: Cannot open CBZ: No such file");
    EXPECT_EQ(l.ask(rt, flaky, three), "3 pages");
    EXPECT_EQ(l.listed.load(), 6);

    // A row that tells no version from another is listed every time.
    const auto unknown = stored_version(stored(9, std::nullopt, std::nullopt));
    EXPECT_FALSE(unknown);
    EXPECT_EQ(l.ask(rt, unknown, three), "3 pages");
    EXPECT_EQ(l.ask(rt, unknown, three), "3 pages");
    EXPECT_EQ(l.listed.load(), 8);
}

TEST(PageLists, TheOldestListingsMakeWayPastTheBoundOfBytes) {
    PageListCache<Pages> cache(64 * 1024);
    const Pages pages(100, std::string(100, 'p'));
    const std::size_t bytes = page_list_bytes(pages);
    for (int i = 0; i < 20; ++i) {
        cache.keep("v" + std::to_string(i), {std::make_shared<const Pages>(pages), nullptr}, bytes);
    }
    const std::size_t fit = cache.size();
    EXPECT_GT(fit, 1u);
    EXPECT_LT(fit, 20u);
    EXPECT_LE(fit * bytes, 64u * 1024);
    EXPECT_TRUE(cache.find("v19"));
    EXPECT_FALSE(cache.find("v0"));
    // One listing larger than the whole bound is not kept at all.
    cache.keep("huge", {std::make_shared<const Pages>(Pages(1000, std::string(100, 'p'))), nullptr},
               page_list_bytes(Pages(1000, std::string(100, 'p'))));
    EXPECT_FALSE(cache.find("huge"));
    EXPECT_TRUE(cache.find("v19"));
}

}  // namespace
}  // namespace folioark::api::readers
