// Which stored names count as belonging to a book or a book file.

#include "core/service/orphan_collection.hpp"

#include <gtest/gtest.h>

namespace folioark::core::service {
namespace {

TEST(CoverFileName, Table) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> book;
    };
    const Case cases[] = {
        {"12.jpg", 12},          {"audiobook_12.webp", 12}, {"12_thumb.jpg", 12}, {"7", 7},
        {"+7.jpg", 7},           {"-3.jpg", -3},            {"abc.jpg", {}},      {"audiobook_.jpg", {}},
        {"_thumb.jpg", {}},      {"12.5.jpg", 12},          {"", {}},             {"+.jpg", {}},
        {"99999999999999999999.jpg", {}},  // beyond 64 bits
        {"audiobook_7_thumb.jpg", 7},
    };
    for (const auto& c : cases) EXPECT_EQ(book_id_from_cover_file_name(c.name), c.book) << c.name;
}

TEST(SidecarKey, Table) {
    using Pair = std::pair<std::int64_t, std::int64_t>;
    struct Case {
        const char* key;
        std::optional<Pair> ids;
    };
    const Case cases[] = {
        {"sidecars/7/7.metadata.json", Pair{7, 7}},
        {"sidecars/12/34.cover.jpg", Pair{12, 34}},
        {"sidecars/12/34", Pair{12, 34}},
        {"sidecars/7.json", {}},  // no slash after the book id
        {"sidecars/+/a", {}},
        {"sidecars/7/x/y", {}},  // the file part is not a number
        {"covers/7/7.json", {}},
        {"sidecars//7.json", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_sidecar_key(c.key), c.ids) << c.key;
}

}  // namespace
}  // namespace folioark::core::service
