// The S3-compatible backend against a small loopback stub: retries, failures answered with
// status 200, and the abort that must follow every failed multipart upload. (s3rver, used by the
// other tests, neither fails on demand nor implements aborts.)

#include "core/blob/blob_store.hpp"

#include "blob_test_support.hpp"
#include "platform/http_client/child_process.hpp"
#include "platform/http_client/http_client.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace folioark::core::blob {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Runs the store from open_store over real HTTP against one stub process that the whole suite
// shares. Bucket and key choose how the stub behaves: "flaky" keys carry a failure count and a
// final status, "mpu" keys a mode. Each scenario puts a fresh uuid first in its keys, and the test
// reads /count or /log for that uuid to judge what reached the server. SetUpTestSuite must have
// filled endpoint_ before open or get is used.
class S3ProtocolTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        stub_ = new folioark::testing::ChildProcess(
            {"python3", std::string(FOLIOARK_SOURCE_DIR) + "/tests/platform/http_client/stub_server.py"});
        auto line = stub_->wait_for_line("LISTENING");
        endpoint_ = "http://127.0.0.1:" + line.substr(line.find(' ') + 1);
    }
    static void TearDownTestSuite() {
        delete stub_;
        stub_ = nullptr;
    }

    // The 1 ms default keeps the cases that use up every retry short. The cache lies in the test's
    // own temporary directory, so no test reads what another one cached.
    BlobStoreHandle open(const std::string& bucket, std::chrono::milliseconds backoff = 1ms) {
        StoreSettings s;
        s.backend = "spaces";
        s.endpoint = endpoint_;
        s.bucket = bucket;
        s.key = "AKID";
        s.secret = "SECRET";
        s.cache_dir = dir_.path / "cache";
        s.retry_initial_backoff = backoff;
        return open_store(s);
    }

    // A plain request outside the store, so asking the stub for its counts adds no store traffic.
    // The status is not looked at; only the body comes back.
    std::string get(const std::string& path) {
        http_client::HttpClient client;
        http_client::Request r;
        r.url = endpoint_ + path;
        return rt_.block_on(client.send(r)).body;
    }

    // Blocks until `op` has ended, so lambdas may capture the test's locals by reference.
    Caught fails(std::function<Task<void>()> op) { return catch_api_error(rt_, std::move(op)); }

    static inline folioark::testing::ChildProcess* stub_ = nullptr;
    static inline std::string endpoint_;
    runtime::Runtime rt_{2};
    TempDir dir_;
    std::string id_ = crypto::uuid_v4();
};

TEST_F(S3ProtocolTest, RetriesServerErrorsButNotRefusals) {
    struct Case {
        std::string name;
        int failures;  // 503 answers before the final one
        int final_status;
        bool succeeds;
        int requests;  // seen by the server
    };
    // Expected requests are the 503 answers plus the final one, capped at seven: a first try and
    // six retries. Two 503s and a 403 make three, as the 403 is not retried; ten 503s stop at
    // seven, before the 200 is reached.
    std::vector<Case> cases = {
        {"three_503_then_200", 3, 200, true, 4},
        {"two_503_then_403", 2, 403, false, 3},
        {"403_at_once", 0, 403, false, 1},
        {"503_beyond_six_retries", 10, 200, false, 7},
    };
    for (const auto& c : cases) {
        std::string id = crypto::uuid_v4();
        // The stub reads its script from the key: "<id>/3/200/obj" means three 503s, then 200. A
        // new id for each case starts its count at zero.
        std::string key = fmt::format("{}/{}/{}/obj", id, c.failures, c.final_status);
        // The production back-off (200 ms, doubling) for the short case; 1 ms where it would
        // take 12 s.
        auto store = open("flaky", c.failures == 3 ? 200ms : 1ms);
        auto e = fails([&]() -> Task<void> { co_await store->head(key); });
        EXPECT_EQ(e.thrown, !c.succeeds) << c.name << ": " << e.text;
        if (!c.succeeds) {
            EXPECT_EQ(e.kind, ApiErrorKind::Storage) << c.name;
            // rfind from position 0 can match only at the start, so this checks a prefix; what
            // follows the key is left open.
            EXPECT_EQ(e.text.rfind("Storage error: " + key + ": ", 0), 0u) << e.text;
        }
        EXPECT_EQ(get("/count/" + id), std::to_string(c.requests)) << c.name;
    }
    // A GET this time, because an answer to HEAD has no body from which the code "AccessDenied"
    // could be taken. The temporary store lives until the co_await expression has ended.
    auto e = fails([&]() -> Task<void> { co_await folioark::core::blob::Unrecorded::get_bytes(*open("flaky"), fmt::format("{}/0/403/obj", id_), std::uint64_t{1} << 32); });
    EXPECT_NE(e.text.find("AccessDenied"), std::string::npos) << e.text;
}

TEST_F(S3ProtocolTest, FailedMultipartUploadsAreAbortedAndErrorBodiesWithStatus200Fail) {
    // One byte more than a part, so the upload needs two parts: hence two part PUTs in the
    // expected logs.
    auto big = pattern_bytes(kPartSize + 1);
    auto path = dir_.path / "big";
    write_file(path, big);
    // Hands out 'y' bytes and throws EIO only once a full part and 64 KiB more have been given, so
    // the upload has begun by then. The limit is checked before the count grows, so the last good
    // read may pass it.
    struct FailingReader : FileReader {
        std::size_t given = 0;
        std::size_t read(char* buf, std::size_t n) override {
            if (given >= kPartSize + 65536) throw std::system_error(EIO, std::system_category());
            given += n;
            std::memset(buf, 'y', n);
            return n;
        }
    };
    struct Case {
        std::string name;
        std::string mode;
        // A factory, not a reader: the rewind inside it must happen when its case runs, not when
        // the table is built.
        std::function<std::shared_ptr<FileReader>()> file;
        std::string error;
        std::vector<std::string> requests;
    };
    // Two cases share this descriptor. Each upload moves its offset, so without the lseek in the
    // factories the later one would start reading where the earlier one stopped.
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<Case> cases = {
        {"completion_answered_200_with_error", "complete-error", [&] {
             ::lseek(fd, 0, SEEK_SET);
             return std::make_shared<FdReader>(fd);
         },
         "InvalidPart", {"POST uploads", "PUT partNumber,uploadId", "PUT partNumber,uploadId", "POST uploadId", "DELETE uploadId"}},
        // The part in flight is cancelled, so it may or may not have reached the server.
        {"read_failure_after_a_part", "ok", [] { return std::make_shared<FailingReader>(); }, "read failed during upload",
         {"POST uploads", "DELETE uploadId"}},
        {"success", "ok", [&] {
             ::lseek(fd, 0, SEEK_SET);
             return std::make_shared<FdReader>(fd);
         },
         "", {"POST uploads", "PUT partNumber,uploadId", "PUT partNumber,uploadId", "POST uploadId"}},
    };
    for (const auto& c : cases) {
        std::string id = crypto::uuid_v4();
        auto store = open("mpu");
        // The mode is part of the key, which is how the stub learns whether to fail the
        // completion.
        auto e = fails([&]() -> Task<void> { co_await folioark::core::blob::Unrecorded::put_reader(*store, id + "/" + c.mode + "/book.epub", c.file()); });
        if (c.error.empty()) {
            EXPECT_FALSE(e.thrown) << c.name << ": " << e.text;
        } else {
            EXPECT_EQ(e.kind, ApiErrorKind::Storage) << c.name;
            EXPECT_NE(e.text.find(c.error), std::string::npos) << c.name << ": " << e.text;
        }
        auto log = nlohmann::json::parse(get("/log/" + id)).get<std::vector<std::string>>();
        // Only the read failure case has mode "ok" and an expected error. Its part PUT may or may
        // not be logged, so it is dropped before the exact comparison; the other cases keep
        // theirs.
        if (c.mode == "ok" && !c.error.empty()) std::erase(log, "PUT partNumber,uploadId");
        // Equality covers order and absence too: DELETE must come last after a failure, and must
        // not appear after a success.
        EXPECT_EQ(log, c.requests) << c.name;
    }
    ::close(fd);

    // A small file goes up as one put, never as an upload without parts.
    std::string id = crypto::uuid_v4();
    write_file(dir_.path / "small", "");
    int small = ::open((dir_.path / "small").c_str(), O_RDONLY);
    EXPECT_EQ(rt_.block_on(folioark::core::blob::Unrecorded::put_reader(*open("mpu"), id + "/ok/empty.epub", std::make_shared<FdReader>(small))).size, 0u);
    ::close(small);
    EXPECT_EQ(nlohmann::json::parse(get("/log/" + id)).get<std::vector<std::string>>(), std::vector<std::string>{"PUT"});

    // CopyObject's 200 with an <Error> is a failure (retried, being InternalError).
    std::string copy_id = crypto::uuid_v4();
    // The handle from open is a temporary of the co_await expression, so the store outlives the
    // copy it runs.
    auto e = fails([&]() -> Task<void> {
        co_await open("mpu")->copy(copy_id + "/copy-error/a", copy_id + "/copy-error/b");
    });
    EXPECT_EQ(e.kind, ApiErrorKind::Storage);
    EXPECT_NE(e.text.find("InternalError"), std::string::npos) << e.text;
    // Seven again, the first try and six retries: the error inside a 200 is retried as often as a
    // 503.
    EXPECT_EQ(nlohmann::json::parse(get("/log/" + copy_id)).size(), 7u);
}

}  // namespace
}  // namespace folioark::core::blob
