// Which of a user's shelves is the Kobo shelf: its name, whatever the letter case and whatever
// Unicode white space surrounds it.

#include "service/kobo/kobo_shelf.hpp"
#include "core/repository/shelf.hpp"

#include <gtest/gtest.h>

namespace folioark::service::kobo {
namespace {

TEST(KoboShelfName, IsKoboInAnyCaseInsideAnyWhiteSpace) {
    const std::pair<const char*, bool> cases[] = {
        {"Kobo", true},
        {"KOBO", true},
        {" kobo\t", true},
        {"\u00a0Kobo\u00a0", true},         // no-break spaces
        {"\u3000kobo\u2003", true},         // ideographic and em spaces
        {"\u2028Kobo\u0085", true},         // line separator, next line
        {"Kobo\u200b", false},              // a zero-width space is no white space
        {"Ko bo", false},
        {"Kobos", false},
        {"", false},
    };
    for (const auto& [name, is_kobo] : cases) {
        const std::vector<repository::shelf::ShelfRow> shelves{{.id = 7, .user_id = 1, .name = name}};
        EXPECT_EQ(find_kobo_shelf(shelves, 1).has_value(), is_kobo) << name;
    }
}

TEST(KoboShelfName, OnlyTheUsersOwnShelfCounts) {
    const std::vector<repository::shelf::ShelfRow> shelves{{.id = 3, .user_id = 2, .name = "Kobo"},
                                                           {.id = 4, .user_id = 1, .name = "Later"},
                                                           {.id = 5, .user_id = 1, .name = " Kobo"}};
    EXPECT_EQ(find_kobo_shelf(shelves, 1), 5);
    EXPECT_EQ(find_kobo_shelf(shelves, 2), 3);
    EXPECT_FALSE(find_kobo_shelf(shelves, 9));
}

}  // namespace
}  // namespace folioark::service::kobo
