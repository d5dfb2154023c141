// The parts of the cover download that decide without the network: the Google cooldown and
// its message, Google's alternative addresses, and the upload size setting; and the bounded
// extraction of a cover from a book file.

#include "service/covers/cover_download.hpp"

#include "../../media/fixture_path.hpp"
#include "core/error/api_error.hpp"
#include "media/cover/cover_extract.hpp"
#include "media/processor/media_error.hpp"
#include "platform/runtime/shares.hpp"
#include "service/covers/cover_sources.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <unistd.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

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
    EXPECT_EQ(cover_fallback_urls("https://books.google.pl/books/content?id=1&zoom=0"),
              (std::vector<std::string>{"https://books.googleusercontent.com/books/content?id=1&zoom=0",
                                        "https://books.google.pl/books/content?id=1&zoom=1"}));
    EXPECT_EQ(cover_fallback_urls("http://books.google.com/books?id=1"),
              (std::vector<std::string>{"http://books.googleusercontent.com/books?id=1"}));
    // A host in capitals moves to the image host too, rather than being tried again as it was.
    EXPECT_EQ(cover_fallback_urls("https://BOOKS.Google.com/b?id=1"),
              (std::vector<std::string>{"https://books.googleusercontent.com/b?id=1"}));
    EXPECT_EQ(cover_fallback_urls("https://books.google.com:8443/b?id=books.google.com"),
              (std::vector<std::string>{"https://books.googleusercontent.com:8443/b?id=books.google.com"}));
    EXPECT_TRUE(cover_fallback_urls("not a url").empty());
    EXPECT_TRUE(cover_fallback_urls("https://books.googleusercontent.com/c?zoom=0").empty());
    EXPECT_TRUE(cover_fallback_urls("https://example.com/c?zoom=0").empty());
}

TEST(CoverDownload, UploadLimitSettingReadsOnlyPlainNumbers) {
    const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
        {std::nullopt, 100}, {"+5", 5}, {"0", 0}, {"250", 250},   {" 5", 100},
        {"5MB", 100},        {"-5", 100}, {"1.5", 100}, {"", 100}, {"99999999999999999999999", 100},
    };
    for (const auto& [setting, mb] : cases) EXPECT_EQ(upload_limit_mb(setting), mb) << setting.value_or("(none)");
    EXPECT_EQ(upload_too_large(7).payload(), "File size exceeds maximum allowed size of 7 MB (the global setting MAX_FILE_UPLOAD_SIZE_IN_MB)");
}

}  // namespace
}  // namespace folioark::service::covers

// The bounded cover extraction: it answers what the readers answer, and a file that never
// finishes costs neither a thread of the blocking pool nor a process once the limit is past.

namespace folioark::service::covers {
namespace {

using media::processor::MediaError;

// What an extraction gave, in one comparable form.
std::string outcome_of(const std::function<std::optional<std::string>()>& extract) {
    try {
        const auto jpeg = extract();
        return jpeg ? "cover " + std::to_string(jpeg->size()) + " " + jpeg->substr(0, 3) : "none";
    } catch (const MediaError& e) {
        return "media error " + std::to_string(static_cast<int>(e.kind())) + " " + e.message();
    }
}

// The children of this process, all threads counted, as the kernel lists them.
// The children of this process that run this program: the extractions. Other tests of the same
// process start peers of their own (s3rver, stub servers) that may outlive them a while.
std::string children_of_this_process() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::string out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        for (std::string pid; in >> pid;) {
            const auto exe = std::filesystem::read_symlink("/proc/" + pid + "/exe", ec);
            if (!ec && exe == self) out += pid + " ";
        }
    }
    return out;
}

TEST(CoverExtractionLimit, AnswersWhatTheReaderAnswers) {
    runtime::Runtime rt{2};
    const auto pdf = std::filesystem::path(FOLIOARK_SOURCE_DIR) / "tests/media/fixtures2/pdf/direct_info.pdf";
    const std::vector<std::pair<std::string, std::filesystem::path>> cases{
        {"EPUB", media::test::fixture("books/calibre2.epub")},  // a cover
        {"fb2", media::test::fixture("books/calibre.fb2")},      // a cover, format in lower case
        {"PDF", pdf},                                           // never a cover, and no error
        {"EPUB", "/nonexistent/file.epub"},                     // the reader's own error
        {"EPUB", pdf},                                          // not the format it claims
        {"mp3", pdf},                                           // refused format, kind and text kept
    };
    for (const auto& [format, path] : cases) {
        const auto here = outcome_of([&] { return media::cover::extract_cover_jpeg(format, path); });
        const auto bounded = outcome_of([&] { return rt.block_on(extract_cover_jpeg_limited(format, path)); });
        EXPECT_EQ(bounded, here) << format << " " << path;
    }
    EXPECT_TRUE(outcome_of([&] {
                    return rt.block_on(extract_cover_jpeg_limited("EPUB", media::test::fixture("books/calibre2.epub")));
                }).starts_with("cover "));
}

// A named pipe nobody writes to blocks a reader for ever, as a crafted file can keep one busy.
TEST(CoverExtractionLimit, TimedOutExtractionsLeaveThePoolFree) {
    runtime::Runtime rt{2};
    folioark::testing::TempDir dir;
    const auto fifo = dir.path() / "endless.epub";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (int i = 0; i < 10; ++i) {
        try {
            rt.block_on(extract_cover_jpeg_limited("EPUB", fifo, {}, std::chrono::milliseconds(100)));
            ADD_FAILURE() << "no time-out " << i;
        } catch (const core::ApiError& e) {
            EXPECT_EQ(e.kind(), core::ApiErrorKind::Internal);
            EXPECT_EQ(std::string(e.payload()), "Cover extraction timed out after 0 s");
        }
    }
    EXPECT_EQ(children_of_this_process(), "");

    // Every thread of the pool takes a job at once: none is still held by an extraction.
    const auto size = runtime::blocking_pool_size();
    std::atomic<std::size_t> started{0};
    std::atomic<std::size_t> met{0};
    auto job = [&]() -> runtime::Task<void> {
        auto wait = [&] {
            ++started;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (started.load() < size && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (started.load() >= size) ++met;
        };
        co_await runtime::blocking(std::move(wait));
    };
    rt.block_on([&]() -> runtime::Task<void> {
        std::vector<runtime::Task<void>> jobs;
        for (std::size_t i = 0; i < size; ++i) jobs.push_back(job());
        for (auto& j : jobs) co_await runtime::spawn_here(std::move(j), "pool probe");
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (met.load() < size && std::chrono::steady_clock::now() < until)
            co_await runtime::sleep_for(std::chrono::milliseconds(10));
    }());
    EXPECT_EQ(met.load(), size);
}

// However many extractions are asked for at once, no more children run than the pool has
// places, and the rest wait without a thread; one whose client leaves while it waits never
// starts its child. Each child blocks on a named pipe until the test opens it for writing.
TEST(CoverExtractionLimit, ChildrenComeFromOneSmallPool) {
    runtime::Runtime rt{2};
    folioark::testing::TempDir dir;
    const auto fifo = dir.path() / "held.epub";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    constexpr std::size_t kAsked = 6;
    std::atomic<std::size_t> done{0};
    std::atomic<std::size_t> cancelled{0};
    runtime::CancellationToken leaving;
    auto one = [&](runtime::CancellationToken gone) -> runtime::Task<void> {
        try {
            co_await extract_cover_jpeg_limited("EPUB", fifo, std::move(gone), std::chrono::seconds(300));
        } catch (const runtime::Cancelled&) {
            ++cancelled;
        } catch (const std::exception&) {
        }
        ++done;
    };
    for (std::size_t i = 0; i < kAsked; ++i) {
        runtime::spawn(rt.executor(), one(i == kAsked - 1 ? leaving : runtime::CancellationToken{}), "extraction");
    }
    auto& places = runtime::child_process_places();
    std::size_t most = 0;
    const auto count_children = [&] {
        std::istringstream pids(children_of_this_process());
        std::size_t n = 0;
        for (std::string pid; pids >> pid;) ++n;
        most = std::max(most, n);
        return n;
    };
    const auto wait_for = [&](const std::function<bool()>& done_yet) {
        for (int round = 0; round < 3000 && !done_yet(); ++round) {
            count_children();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done_yet();
    };
    ASSERT_TRUE(wait_for([&] { return count_children() == runtime::kChildProcessPlaces && places.counts().waiting == kAsked - runtime::kChildProcessPlaces; }));
    leaving.cancel();
    ASSERT_TRUE(wait_for([&] { return cancelled.load() == 1; }));
    EXPECT_EQ(places.counts().waiting, kAsked - runtime::kChildProcessPlaces - 1);
    // Let every blocked reader through: each opening of the pipe meets a writer that closes.
    EXPECT_TRUE(wait_for([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
        return done.load() == kAsked;
    }));
    EXPECT_EQ(cancelled.load(), 1u);
    EXPECT_EQ(most, runtime::kChildProcessPlaces);
    EXPECT_TRUE(wait_for([&] { return children_of_this_process().empty(); }));
}

}  // namespace
}  // namespace folioark::service::covers
