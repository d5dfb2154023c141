// The parts of the cover download that decide without the network: the Google cooldown and
// its message, Google's alternative addresses, and the upload size setting.

#include "service/covers/cover_download.hpp"

#include <gtest/gtest.h>

namespace folioark::service::covers {
namespace {

TEST(CoverDownload, CooldownMinutesAreRoundedUp) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {3599, "~60 min"}, {3541, "~60 min"}, {3540, "~59 min"}, {61, "~2 min"}, {60, "~1 min"}, {1, "~1 min"}};
    for (const auto& [left, minutes] : cases) {
        const auto e = google_cooldown_error(left);
        EXPECT_EQ(e.kind(), core::ApiErrorKind::BadRequest);
        EXPECT_NE(e.payload().find(minutes), std::string::npos) << left << ": " << e.payload();
    }
}

TEST(CoverDownload, CooldownRunsAnHourFromTheLast403) {
    set_google_cooldown_start(0);
    EXPECT_EQ(google_cover_cooldown(), std::nullopt);
    set_google_cooldown_start(unix_now_secs() - 100);
    const auto left = google_cover_cooldown();
    ASSERT_TRUE(left);
    EXPECT_GE(*left, 3499u);
    EXPECT_LE(*left, 3500u);
    set_google_cooldown_start(unix_now_secs() - 3600);
    EXPECT_EQ(google_cover_cooldown(), std::nullopt);
    // A clock set back before the start counts as no time passed.
    set_google_cooldown_start(unix_now_secs() + 500);
    EXPECT_EQ(google_cover_cooldown(), 3600u);
    set_google_cooldown_start(0);
}

TEST(CoverDownload, GoogleAddressesAndTheirAlternatives) {
    EXPECT_TRUE(is_google_image_host("https://books.google.com/books/content?id=x&zoom=0"));
    EXPECT_TRUE(is_google_image_host("https://BOOKS.GOOGLE.CO.UK/x"));
    EXPECT_TRUE(is_google_image_host("https://books.googleusercontent.com/x"));
    EXPECT_FALSE(is_google_image_host("https://books.google/x"));
    EXPECT_FALSE(is_google_image_host("https://images.example.com/books.google.com"));
    EXPECT_FALSE(is_google_image_host("not a url"));

    EXPECT_EQ(cover_fallback_urls("https://books.google.com/books/content?id=x&zoom=0&zoom=0"),
              (std::vector<std::string>{"https://books.googleusercontent.com/books/content?id=x&zoom=0&zoom=0",
                                        "https://books.google.com/books/content?id=x&zoom=1&zoom=1"}));
    EXPECT_EQ(cover_fallback_urls("https://books.google.de/c?id=y&zoom=2"),
              (std::vector<std::string>{"https://books.googleusercontent.com/c?id=y&zoom=2"}));
    EXPECT_TRUE(cover_fallback_urls("https://books.googleusercontent.com/c?zoom=0").empty());
    EXPECT_TRUE(cover_fallback_urls("https://example.com/c?zoom=0").empty());
}

TEST(CoverDownload, UploadLimitSettingReadsOnlyPlainNumbers) {
    const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
        {std::nullopt, 100}, {"+5", 5}, {"0", 0}, {"250", 250},   {" 5", 100},
        {"5MB", 100},        {"-5", 100}, {"1.5", 100}, {"", 100}, {"99999999999999999999999", 100},
    };
    for (const auto& [setting, mb] : cases) EXPECT_EQ(upload_limit_mb(setting), mb) << setting.value_or("(none)");
    EXPECT_EQ(upload_too_large(7).payload(), "File size exceeds maximum allowed size of 7 MB");
}

}  // namespace
}  // namespace folioark::service::covers
