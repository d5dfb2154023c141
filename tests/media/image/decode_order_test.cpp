// The image gate's places and the file-work threads are taken by two kinds of road: a picture
// decoded for a task (a cover upload) takes its place and then a thread, and keeps the place in
// its picture while its holder waits for more file work (the encode, the store write); a cover
// read inside file work (an ingest, a refresh) holds its thread when it comes to its picture.
// Both on the process's own gates, as many of each as this machine gives.

#include "media/cover/cover.hpp"
#include "media/cover/resample.hpp"
#include "media/fixture_path.hpp"
#include "media/image/image_decoder.hpp"
#include "media/processor/media_processor.hpp"
#include "platform/runtime/file_work.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/work_gate.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace folioark::media::image {
namespace {

using test::fixture;
using test::read_file;

runtime::Task<void> yield() {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

struct Reader {
    const char* format;
    const char* book;
};

class DecodeOrder : public ::testing::TestWithParam<Reader> {};

// Every place held by a decoded picture whose holder then waits for a thread, while every thread
// runs a book read that comes to its cover: each picture is encoded and each book read, on a
// machine of any size. Judged by counts: either everything finishes, or every thread waits for a
// place that only a holder waiting for a thread can give back, which nothing can undo.
TEST_P(DecodeOrder, HeldPicturesAndCoverReadsOnEveryThreadAllFinish) {
    auto& gate = runtime::image_decode_gate();
    const std::size_t places = gate.places();
    const std::size_t threads = runtime::file_work_pool_size();
    ASSERT_EQ(gate.in_use(), 0u);
    const auto picture = read_file(fixture("image/red.jpg"));
    const auto book = fixture(GetParam().book);
    const auto readers = processor::build_registry();
    const processor::MediaProcessor* found = processor::lookup(readers, GetParam().format);
    ASSERT_NE(found, nullptr);
    const processor::MediaProcessor& reader = *found;

    runtime::Runtime rt(2);
    rt.block_on([&]() -> runtime::Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        std::vector<std::optional<DecodedImage>> held(places);
        std::atomic<std::size_t> decoded{0};
        std::atomic<std::size_t> encoded{0};
        std::atomic<std::size_t> read{0};
        std::atomic<std::size_t> covers{0};
        std::atomic<bool> encode{false};
        // Each holder and each reader a user of its own, so that no share holds anyone back.
        auto holder = [&](std::size_t i) -> runtime::Task<void> {
            const runtime::FileWorkFor user({}, 100 + static_cast<std::int64_t>(i));
            held[i] = co_await decode_async(picture, {}, user);
            ++decoded;
            while (!encode) co_await yield();
            auto job = [&held, i] {
                if (held[i]) (void)cover::encode_jpeg_at(cover::view_of(*held[i]), 80);
            };
            co_await runtime::file_work(job, user);
            held[i].reset();
            ++encoded;
        };
        auto book_read = [&](std::size_t j) -> runtime::Task<void> {
            const runtime::FileWorkFor user({}, 1000 + static_cast<std::int64_t>(j));
            auto media = co_await processor::run_process(reader, book, user);
            if (media.cover) ++covers;
            ++read;
        };
        for (std::size_t i = 0; i < places; ++i) runtime::spawn(ex, holder(i), "holder");
        for (int round = 0; round < 1'000'000 && decoded < places; ++round) co_await yield();
        EXPECT_EQ(decoded.load(), places);
        EXPECT_EQ(gate.in_use(), places);
        if (decoded < places) co_return;
        // Every thread's read comes to its cover while the places are held.
        for (std::size_t j = 0; j < threads; ++j) runtime::spawn(ex, book_read(j), "book read");
        const auto reads_wait = [&] { return gate.waiting_tasks() + gate.waiting_threads() == threads; };
        for (int round = 0; round < 1'000'000 && !reads_wait(); ++round) co_await yield();
        EXPECT_TRUE(reads_wait());
        encode = true;
        const auto finished = [&] { return encoded == places && read == threads; };
        // Every thread waits for a place and every place is held by a holder whose encode waits
        // for a thread: nothing can move again.
        const auto stuck = [&] {
            return gate.waiting_threads() == threads && gate.in_use() == places && encoded == 0 &&
                   runtime::file_work_counts().waiting >= places;
        };
        bool was_stuck = false;
        for (long round = 0; round < 50'000'000L && !finished(); ++round) {
            if (stuck()) {
                was_stuck = true;
                break;
            }
            co_await yield();
        }
        EXPECT_FALSE(was_stuck) << threads << " threads wait for a place held by " << places
                                << " pictures whose holders wait for a thread";
        // Let a stuck run end: the pictures' places given back, the encodes find nothing to do.
        if (was_stuck) {
            for (auto& h : held) h.reset();
        }
        for (long round = 0; round < 50'000'000L && !finished(); ++round) co_await yield();
        EXPECT_TRUE(finished());
        EXPECT_EQ(covers.load(), threads);
    }());
    EXPECT_EQ(gate.in_use(), 0u);
}

// Every reader whose cover is decoded inside its file work.
INSTANTIATE_TEST_SUITE_P(Readers, DecodeOrder,
                         ::testing::Values(Reader{"EPUB", "books/pandoc3.epub"}, Reader{"CBZ", "../fixtures2/comics/book.cbz"},
                                           Reader{"FB2", "books/calibre.fb2"}, Reader{"MOBI", "books/calibre.mobi"},
                                           Reader{"M4B", "../fixtures2/audio/book.m4b"}),
                         [](const auto& info) { return std::string(info.param.format); });

}  // namespace
}  // namespace folioark::media::image
