// The S3-compatible backend against s3rver, with awscli as the independent client: what we
// write is what awscli sees, and what awscli writes is what we read.

#include "core/blob/blob_store.hpp"

#include "blob_test_support.hpp"
#include "platform/http_client/http_client.hpp"
#include "s3rver_peer.hpp"
#include "support/peer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <latch>

namespace folioark::core::blob {
namespace {

using namespace testing;

// Checks the store against the s3rver process that the test binary shares, with a second client on
// the other side where possible: awscli reads what the store wrote or writes what the store reads,
// and a plain HTTP client fetches a presigned URL. All tests use one bucket, so each works under a
// random prefix of its own; listings then see only its objects, and nothing has to be removed
// afterwards. Calls through the store take keys without that prefix, while awscli needs it spelled
// out.
class S3rverTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // The first call starts the server and later ones get the same peer, or the same
        // remembered reason for its absence. The pointer is borrowed: the peer belongs to a static
        // inside get and must not be deleted here.
        peer_ = S3rverPeer::get(&why);
        if (!peer_) FOLIOARK_PEER_MISSING(why);
    }

    BlobStoreHandle open(const std::string& prefix) {
        auto s = peer_->settings(prefix);
        s.cache_dir = dir_.path / "cache";
        return open_store(s);
    }

    // The key must be the full one, store prefix included. It is quoted because aws() passes its
    // arguments through a shell, where a key with blanks would fall apart into several words.
    std::string bucket_args(const std::string& key) {
        return std::string("--bucket ") + S3rverPeer::kBucket + " --key " + shell_quote(key);
    }

    S3rverPeer* peer_ = nullptr;
    runtime::Runtime rt_{2};
    TempDir dir_;
    std::string prefix_ = "t-" + crypto::uuid_v4();
};

TEST_F(S3rverTest, AwscliSeesTheKeysSizesAndContentTypesWeWrote) {
    auto store = open("  /" + prefix_ + "/ ");  // blanks and slashes around the prefix fall away
    EXPECT_EQ(store->prefix, prefix_);
    rt_.block_on(folioark::core::blob::Unrecorded::put_bytes(*store, "covers/12.jpg", "jpeg bytes", "image/jpeg"));
    struct Upload {
        std::size_t size;
        std::string key;
    };
    // 16777216 bytes is 16 MiB and goes up whole; one byte more makes a second part. Both ways of
    // uploading must give the same size, tag, type and bytes.
    for (const Upload& u : {Upload{16777216, "books/1/16777216.epub"}, Upload{16777217, "books/1/16777217.epub"}}) {
        auto path = dir_.path / u.key;
        write_file(path, pattern_bytes(u.size, 7));
        int fd = ::open(path.c_str(), O_RDONLY);
        // block_on returns only when the upload has ended, so the descriptor may be closed after
        // it and not before.
        auto written = rt_.block_on(folioark::core::blob::Unrecorded::put_reader(*store, u.key, std::make_shared<FdReader>(fd), "application/epub+zip"));
        EXPECT_EQ(written.size, u.size);
        ::close(fd);
        auto head = peer_->aws_json("head-object " + bucket_args(prefix_ + "/" + u.key));
        EXPECT_EQ(head["ContentLength"], u.size) << u.key;
        // The tag the write was answered with (the completion's, for two parts) is the object's.
        EXPECT_EQ(written.e_tag, head["ETag"].get<std::string>()) << u.key;
        EXPECT_EQ(head["ContentType"], "application/epub+zip") << u.key;
        // awscli's copy of the bytes is ours.
        auto copy = dir_.path / ("aws-" + std::to_string(u.size));
        peer_->aws("get-object " + bucket_args(prefix_ + "/" + u.key) + " " + copy.string());
        // Compared inside EXPECT_TRUE so that a mismatch prints the key, not two strings of 16
        // MiB.
        EXPECT_TRUE(read_file(copy) == read_file(path)) << u.key;
    }
    auto cover = peer_->aws_json("head-object " + bucket_args(prefix_ + "/covers/12.jpg"));
    EXPECT_EQ(cover["ContentType"], "image/jpeg");
    // "jpeg bytes" is ten characters long.
    EXPECT_EQ(cover["ContentLength"], 10);

    // The closing slash limits the listing to this prefix as a whole segment, not to every key
    // that merely begins with the same text.
    auto listed = peer_->aws_json(std::string("list-objects-v2 --bucket ") + S3rverPeer::kBucket + " --prefix " + prefix_ + "/");
    std::vector<std::string> keys;
    for (const auto& o : listed["Contents"]) keys.push_back(o["Key"]);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{prefix_ + "/books/1/16777216.epub", prefix_ + "/books/1/16777217.epub",
                                              prefix_ + "/covers/12.jpg"}));
    // Our own listing gives the keys without the store prefix.
    EXPECT_EQ(rt_.block_on(list_keys(*store, "books/")),
              (std::vector<std::string>{"books/1/16777216.epub", "books/1/16777217.epub"}));
}

TEST_F(S3rverTest, ReadsObjectsThatAwscliWrote) {
    auto store = open(prefix_);
    // Blanks, letters outside ASCII, '+' and '=' need percent-encoding in a signed request, and
    // the listing must give them back unchanged. A '+' read as a blank would already name another
    // object.
    const std::string key = "bookdrop/Ünï cödé + more=1.epub";
    auto file = dir_.path / "upload.bin";
    write_file(file, pattern_bytes(100000, 3));
    peer_->aws("put-object " + bucket_args(prefix_ + "/" + key) + " --body " + file.string() +
               " --content-type application/epub+zip");
    EXPECT_EQ(rt_.block_on(list_keys(*store, "bookdrop")), std::vector<std::string>{key});
    auto head = rt_.block_on(store->head(key));
    EXPECT_EQ(head.size, 100000u);
    // The location is the full key in the bucket, prefix included, unlike the keys that list_keys
    // returns.
    EXPECT_EQ(head.location, prefix_ + "/" + key);
    EXPECT_TRUE(rt_.block_on(folioark::core::blob::Unrecorded::get_bytes(*store, key, std::uint64_t{1} << 32)) == read_file(file));
    // The lambda is called at once and its closure lives until block_on returns, so the captured
    // references stay valid while the coroutine runs. The range covers the last ten bytes, 99990
    // to 99999.
    auto tail = rt_.block_on([&]() -> Task<std::string> {
        auto object = co_await folioark::core::blob::Unrecorded::get_range(*store, key, 99990, 100000);
        co_return co_await drain(object.stream);
    }());
    EXPECT_EQ(tail, read_file(file).substr(99990));
}

TEST_F(S3rverTest, ListingFollowsContinuationTokensAndBulkDeleteBatches) {
    auto store = open(prefix_);
    constexpr int kObjects = 1005;  // more than one page and one delete batch of 1000
    std::latch done(kObjects);
    for (int i = 0; i < kObjects; ++i) {
        // Nobody awaits these detached coroutines; the latch is their only join. They hold `store`
        // and `done` by reference, so the test must not leave this scope before the wait below.
        // `i` is copied because the loop changes it.
        boost::asio::co_spawn(
            rt_.executor(),
            [&, i]() -> Task<void> {
                // An exception that escaped would skip the count_down and leave the test waiting
                // forever; caught here, it becomes a test failure and the latch still falls.
                try {
                    co_await folioark::core::blob::Unrecorded::put_bytes(*store, fmt::format("books/{}/{}.epub", i % 7, i), "x");
                } catch (const std::exception& e) {
                    ADD_FAILURE() << e.what();
                }
                done.count_down();
            },
            boost::asio::detached);
    }
    // Blocks the test's own thread, while the puts go on under the runtime's executor.
    done.wait();
    // A listing that stopped after its first page would give 1000 here, not 1005.
    EXPECT_EQ(rt_.block_on(list_keys(*store, "books")).size(), static_cast<std::size_t>(kObjects));
    // The result counts objects over all batches: 1000 and then 5.
    EXPECT_EQ(rt_.block_on(store->delete_prefix("books/")), static_cast<std::uint64_t>(kObjects));
    EXPECT_TRUE(rt_.block_on(list_keys(*store, "books")).empty());
}

TEST_F(S3rverTest, PresignedUrlsFetchTheObjectWithoutCredentials) {
    auto store = open(prefix_);
    const std::string key = "books/4/5 six.pdf";
    rt_.block_on(folioark::core::blob::Unrecorded::put_bytes(*store, key, "presigned payload"));
    auto url = rt_.block_on(store->presigned_get_url(key, std::chrono::seconds(300)));
    ASSERT_TRUE(url);
    EXPECT_NE(url->find("X-Amz-Expires=300"), std::string::npos) << *url;
    EXPECT_NE(url->find("X-Amz-Signature="), std::string::npos);
    // The bucket and the store prefix stand in the path, the blank becomes %20 and the slashes
    // stay as they are. The '?' right after the name shows that the path ends there.
    EXPECT_EQ(url->rfind(peer_->endpoint() + "/" + S3rverPeer::kBucket + "/" + prefix_ + "/books/4/5%20six.pdf?", 0), 0u)
        << *url;
    http_client::HttpClient client;
    http_client::Request r;
    // The request carries nothing but the URL, so the signature in its query is all that grants
    // access.
    r.url = *url;
    auto response = rt_.block_on(client.send(r));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "presigned payload");
    // A missing object still gets a URL; the bucket answers for it.
    EXPECT_TRUE(rt_.block_on(store->presigned_get_url("books/none.pdf", std::chrono::seconds(300))));
    // A ".." segment is refused with an error instead of a URL, and the message names the key as
    // the caller gave it, without the store prefix.
    auto bad = catch_api_error(rt_, [&]() -> Task<void> {
        co_await store->presigned_get_url("books/../x", std::chrono::seconds(300));
    });
    EXPECT_EQ(bad.text, "Storage error: Invalid object key 'books/../x': path segment '..' is not allowed");
}

TEST_F(S3rverTest, PlainHttpNeedsTheLowerCaseScheme) {
    auto s = peer_->settings(prefix_);
    s.endpoint = "HTTP://" + peer_->endpoint().substr(7);
    auto store = open_store(s);  // building sends nothing
    // The call must throw rather than answer false, or a store that cannot be reached would look
    // like one without the object.
    auto e = catch_api_error(rt_, [&]() -> Task<void> { co_await store->exists("healthcheck-probe"); });
    EXPECT_EQ(e.kind, ApiErrorKind::Storage) << e.text;
    EXPECT_EQ(e.text.rfind("Storage error: healthcheck-probe: ", 0), 0u) << e.text;
}

}  // namespace
}  // namespace folioark::core::blob
