// The S3-compatible store against s3rver with the fault proxy in between: every kind of store
// failure ends in bounded time as the kind it was, a download cut short is continued, writes
// that hang cannot take the permits of reads, and the health probe tells a store that refuses
// writes from one that works.

#include "core/blob/blob_store.hpp"

#include "blob_test_support.hpp"
#include "s3_fault_proxy.hpp"
#include "s3rver_peer.hpp"
#include "support/peer.hpp"

#include "platform/log/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace folioark::core::blob {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The silence limit of tests that inject no silence.
constexpr std::chrono::milliseconds kAnswersOnly = 10'000ms;

class S3FaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        peer_ = S3rverPeer::get(&why);
        if (!peer_) FOLIOARK_PEER_MISSING(why);
        proxy_ = std::make_unique<S3FaultProxy>(peer_->endpoint());
    }
    void TearDown() override {
        if (proxy_) proxy_->clear();
    }

    // Small limits: each fault ends within a second or so. `retries` attempts after the first.
    // `silence` is how long the store waits for a first byte, the next byte or a permit: a test
    // whose faults are all answers (no stall, no trickle) gives a real answer through the proxy
    // room to arrive on a loaded machine.
    StoreSettings settings(int retries = 1, std::chrono::milliseconds silence = 400ms) {
        auto s = peer_->settings(prefix_);
        s.endpoint = proxy_->endpoint();
        s.cache_dir = dir_.path / "cache";
        s.retry_max = retries;
        s.retry_initial_backoff = 10ms;
        s.connect_timeout = 2000ms;
        s.first_byte_timeout = silence;
        s.idle_timeout = silence;
        s.operation_timeout = 20000ms;
        s.permit_timeout = silence;
        s.probe_timeout = 800ms;
        return s;
    }

    struct Failure {
        bool thrown = false;
        ApiErrorKind kind = ApiErrorKind::Internal;
        StorageFault fault = StorageFault::Unknown;
    };
    Failure failure_of(std::function<Task<void>()> op) {
        Failure f;
        try {
            rt_.block_on(op());
        } catch (const ApiError& e) {
            f = {true, e.kind(), e.storage_fault()};
        }
        return f;
    }

    S3rverPeer* peer_ = nullptr;
    std::unique_ptr<S3FaultProxy> proxy_;
    runtime::Runtime rt_{2};
    TempDir dir_;
    std::string prefix_ = "f-" + crypto::uuid_v4();
};

struct FaultCase {
    const char* name;
    const char* rules;
    StorageFault expected;
};

// Each request fault, on a write and on a read, ends the operation with its kind once the
// retries are spent.
TEST_F(S3FaultsTest, EachStoreFaultEndsTheOperationAsItsKind) {
    auto store = open_store(settings());
    rt_.block_on(folioark::core::blob::Unrecorded::put_bytes(*store, "books/1/a.epub", pattern_bytes(3500)));
    const FaultCase cases[] = {
        {"throttled", R"([{"action":"status","status":503,"code":"SlowDown"}])", StorageFault::Throttled},
        {"refused", R"([{"action":"status","status":403,"code":"AccessDenied"}])", StorageFault::Refused},
        {"server error", R"([{"action":"status","status":500,"code":"InternalError"}])", StorageFault::Failed},
        {"reset", R"([{"action":"reset"}])", StorageFault::Unreachable},
        {"no answer", R"([{"action":"stall"}])", StorageFault::TimedOut},
    };
    for (const auto& c : cases) {
        proxy_->set_rules(c.rules);
        auto write = failure_of([&]() -> Task<void> { co_await folioark::core::blob::Unrecorded::put_bytes(*store, "books/1/b.epub", "bytes"); });
        EXPECT_TRUE(write.thrown) << c.name;
        EXPECT_EQ(write.kind, ApiErrorKind::Storage) << c.name;
        EXPECT_EQ(write.fault, c.expected) << c.name << " (write)";
        auto read = failure_of([&]() -> Task<void> { co_await store->head("books/1/a.epub"); });
        EXPECT_EQ(read.fault, c.expected) << c.name << " (read)";
        // Every attempt reached the proxy: the limits count as failed attempts of the policy.
        EXPECT_GE(proxy_->hits(0), 2) << c.name;
        proxy_->clear();
    }
}

// Every store fault reads as its one kind whichever request met it: a download, a small and a
// large put, a part of a multipart upload, a copy. The bucket refuses each as soon as the
// request's head is in, reading none of its body, and closes: a client still sending the body
// would meet a reset, and the answer the bucket sent is the one that counts, even when the
// connection breaks in the middle of its error document (the kinds its status names alone).
TEST_F(S3FaultsTest, EachStoreFaultReadsAsItsKindOnEveryRoad) {
    auto store = open_store(settings());
    const std::string stored = "books/7/a.epub";
    rt_.block_on(folioark::core::blob::Unrecorded::put_bytes(*store, stored, pattern_bytes(3500)));
    // Below a part: one put whose body is far more than the connection holds in flight.
    const auto large = pattern_bytes(kPartSize - 4096, 1);
    const auto parts_file = dir_.path / "parts";
    write_file(parts_file, pattern_bytes(kPartSize + 10, 2));
    struct Road {
        const char* name;
        nlohmann::json match;
        std::function<Task<void>()> op;
    };
    const Road roads[] = {
        {"GET", {{"method", "GET"}, {"suffix", stored}},
         [&]() -> Task<void> { co_await folioark::core::blob::Unrecorded::get_bytes(*store, stored, 1 << 20); }},
        {"PUT small", {{"method", "PUT"}, {"suffix", "books/7/small.epub"}},
         [&]() -> Task<void> { co_await folioark::core::blob::Unrecorded::put_bytes(*store, "books/7/small.epub", "bytes"); }},
        {"PUT large", {{"method", "PUT"}, {"suffix", "books/7/large.epub"}},
         [&]() -> Task<void> { co_await folioark::core::blob::Unrecorded::put_bytes(*store, "books/7/large.epub", large); }},
        {"multipart part", {{"method", "PUT"}, {"suffix", "books/7/parts.epub"}, {"query", "partNumber"}},
         [&]() -> Task<void> {
             int fd = ::open(parts_file.c_str(), O_RDONLY | O_CLOEXEC);
             auto reader = std::make_shared<FdReader>(fd);
             try {
                 co_await folioark::core::blob::Unrecorded::put_reader(*store, "books/7/parts.epub", reader);
             } catch (...) {
                 ::close(fd);
                 throw;
             }
             ::close(fd);
         }},
        {"copy", {{"method", "PUT"}, {"suffix", "books/7/copy.epub"}},
         [&]() -> Task<void> { co_await store->copy(stored, "books/7/copy.epub"); }},
    };
    struct Fault {
        int status;
        const char* code;
        StorageFault fault;
        bool cut;  // the error document broken off after its first bytes
    };
    const Fault faults[] = {
        {503, "SlowDown", StorageFault::Throttled, false},
        {503, "SlowDown", StorageFault::Throttled, true},
        {500, "InternalError", StorageFault::Failed, false},
        {500, "InternalError", StorageFault::Failed, true},
        {403, "AccessDenied", StorageFault::Refused, false},
        {403, "AccessDenied", StorageFault::Refused, true},
        {404, "NoSuchBucket", StorageFault::NoBucket, false},
        {400, "InvalidArgument", StorageFault::Rejected, false},
        {400, "InvalidArgument", StorageFault::Rejected, true},
    };
    for (const auto& fault : faults) {
        for (const auto& road : roads) {
            SCOPED_TRACE(fmt::format("{}, {}{}", road.name, fault.code, fault.cut ? " (cut)" : ""));
            auto rule = road.match;
            rule["action"] = "status";
            rule["status"] = fault.status;
            rule["code"] = fault.code;
            rule["before_body"] = true;
            if (fault.cut) rule["cut"] = 30;
            proxy_->set_rules(nlohmann::json::array({rule}).dump());
            std::string text;
            StorageFault met = StorageFault::Unknown;
            try {
                rt_.block_on(road.op());
                ADD_FAILURE() << "the request succeeded";
            } catch (const ApiError& e) {
                EXPECT_EQ(e.kind(), ApiErrorKind::Storage);
                text = e.text();
                met = e.storage_fault();
            }
            EXPECT_EQ(met, fault.fault) << text;
            EXPECT_EQ(storage_fault_advice(met), storage_fault_advice(fault.fault));
            // The bucket's own answer, never the broken connection it came on.
            const auto answered = fault.cut ? fmt::format("HTTP {}", fault.status)
                                            : fmt::format("HTTP {} {}", fault.status, fault.code);
            EXPECT_NE(text.find(answered), std::string::npos) << text;
            EXPECT_GE(proxy_->hits(0), 1);
            proxy_->clear();
        }
    }
}

// The kind comes from the S3 error code, whatever status carries it: a clock the store finds
// wrong is retried once, a missing bucket and an object too large are named (with the bucket
// and the size in the log text), and only an access refusal reads as one.
TEST_F(S3FaultsTest, TheErrorCodeNamesTheKindAndHowOftenItIsTried) {
    auto store = open_store(settings(3, kAnswersOnly));
    struct CodeCase {
        int status;
        const char* code;
        StorageFault fault;
        int attempts;
        const char* names;  // in the error's text, for the log
    };
    const CodeCase cases[] = {
        {403, "RequestTimeTooSkewed", StorageFault::ClockSkew, 2, "this machine's clock reads"},
        {404, "NoSuchBucket", StorageFault::NoBucket, 1, "(bucket 'folioark-test')"},
        {400, "EntityTooLarge", StorageFault::TooLarge, 1, "(an object of 5 bytes)"},
        {403, "InvalidAccessKeyId", StorageFault::Credentials, 1, "InvalidAccessKeyId"},
        {403, "SignatureDoesNotMatch", StorageFault::Credentials, 1, "SignatureDoesNotMatch"},
        {400, "BadDigest", StorageFault::Corrupted, 1, "BadDigest"},
        {403, "AccessDenied", StorageFault::Refused, 1, "AccessDenied"},
        {400, "InvalidArgument", StorageFault::Rejected, 1, "InvalidArgument"},
        {409, "OperationAborted", StorageFault::Rejected, 1, "OperationAborted"},
        {400, "RequestTimeout", StorageFault::TimedOut, 4, "RequestTimeout"},
        {500, "InternalError", StorageFault::Failed, 4, "InternalError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        proxy_->set_rules(nlohmann::json::array({{{"action", "status"}, {"status", c.status}, {"code", c.code}}}).dump());
        std::string text;
        StorageFault fault = StorageFault::Unknown;
        try {
            rt_.block_on(folioark::core::blob::Unrecorded::put_bytes(*store, "books/3/a.epub", "bytes"));
            ADD_FAILURE() << "the write succeeded";
        } catch (const ApiError& e) {
            text = e.text();
            fault = e.storage_fault();
        }
        EXPECT_EQ(fault, c.fault);
        EXPECT_EQ(proxy_->hits(0), c.attempts);
        EXPECT_NE(text.find(c.names), std::string::npos) << text;
        proxy_->clear();
    }
}

// An <Error> document answered with 200 fails the request it answers: the write, deletion,
// copy or completion did not happen, and nothing says it did.
TEST_F(S3FaultsTest, AnErrorDocumentFailsTheRequestWhateverItsStatus) {
    auto store = open_store(settings(0, kAnswersOnly));
    const auto payload = pattern_bytes(3000, 9);
    rt_.block_on(folioark::core::blob::Unrecorded::put_bytes(*store, "books/4/a.epub", payload));
    const auto multipart = dir_.path / "multipart";
    write_file(multipart, pattern_bytes(kPartSize + 10, 4));
    struct ErrorCase {
        const char* name;
        nlohmann::json rule;
        std::function<Task<void>()> op;
        const char* absent;  // a key the failed request must not have made
    };
    const ErrorCase cases[] = {
        {"put", {{"method", "PUT"}},
         [&]() -> Task<void> { co_await folioark::core::blob::Unrecorded::put_bytes(*store, "books/4/b.epub", "bytes"); }, "books/4/b.epub"},
        {"delete", {{"method", "DELETE"}},
         [&]() -> Task<void> { co_await store->delete_object("books/4/a.epub"); }, nullptr},
        {"copy", {{"method", "PUT"}},
         [&]() -> Task<void> { co_await store->copy("books/4/a.epub", "books/4/c.epub"); }, "books/4/c.epub"},
        {"completion", {{"method", "POST"}, {"query", "uploadId"}},
         [&]() -> Task<void> {
             int fd = ::open(multipart.c_str(), O_RDONLY | O_CLOEXEC);
             try {
                 co_await folioark::core::blob::Unrecorded::put_reader(*store, "books/4/d.epub", std::make_shared<FdReader>(fd));
             } catch (...) {
                 ::close(fd);
                 throw;
             }
             ::close(fd);
         },
         "books/4/d.epub"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto rule = c.rule;
        rule["action"] = "status";
        rule["status"] = 200;
        rule["code"] = "InternalError";
        proxy_->set_rules(nlohmann::json::array({rule}).dump());
        auto failed = failure_of(c.op);
        EXPECT_TRUE(failed.thrown);
        EXPECT_EQ(failed.fault, StorageFault::Failed);
        EXPECT_GE(proxy_->hits(0), 1);
        proxy_->clear();
        if (c.absent) {
            EXPECT_FALSE(rt_.block_on(store->exists(c.absent)));
        }
    }
    // The deletion answered so did not happen: the object is still there, whole.
    EXPECT_EQ(rt_.block_on(folioark::core::blob::Unrecorded::get_bytes(*store, "books/4/a.epub", std::uint64_t{1} << 32)), payload);
}

// A completion that fails and whose abort fails too is reported with the completion's failure;
// the log line of the abort names both.
TEST_F(S3FaultsTest, AFailedCompletionIsReportedAsItselfWhenItsAbortFailsToo) {
    auto store = open_store(settings(0, kAnswersOnly));
    const auto file = dir_.path / "multipart";
    write_file(file, pattern_bytes(kPartSize + 10, 6));
    struct Capture {
        std::mutex mutex;
        std::vector<std::string> lines;
        static void sink(const log::Event& e, void* self) {
            auto* c = static_cast<Capture*>(self);
            std::string line(e.message);
            for (const auto& f : e.fields) line += " " + std::string(f.key) + "=" + f.value;
            std::lock_guard g(c->mutex);
            c->lines.push_back(line);
        }
    } capture;
    const int sink = log::add_sink(&Capture::sink, &capture);
    proxy_->set_rules(R"([{"method":"POST","query":"uploadId","action":"status","status":500},
                          {"method":"DELETE","query":"uploadId","action":"status","status":405}])");
    std::string text;
    StorageFault fault = StorageFault::Unknown;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    try {
        rt_.block_on(folioark::core::blob::Unrecorded::put_reader(*store, "books/5/a.epub", std::make_shared<FdReader>(fd)));
        ADD_FAILURE() << "the upload succeeded";
    } catch (const ApiError& e) {
        text = e.text();
        fault = e.storage_fault();
    }
    ::close(fd);
    log::remove_sink(sink);
    EXPECT_EQ(fault, StorageFault::Failed);
    EXPECT_NE(text.find("HTTP 500"), std::string::npos) << text;
    EXPECT_EQ(text.find("HTTP 405"), std::string::npos) << text;
    EXPECT_EQ(proxy_->hits(1), 1);
    bool both = false;
    for (const auto& line : capture.lines) {
        both = both || (line.find("HTTP 405") != std::string::npos && line.find("HTTP 500") != std::string::npos);
    }
    EXPECT_TRUE(both) << "no log line names the completion's and the abort's failure";
}

// A store answer that stops mid-body (idle) or is cut short is continued with ranged reads;
// the caller gets every byte. When every answer is cut, the read fails as unreachable.
TEST_F(S3FaultsTest, ADownloadCutShortIsContinuedFromWhereItStopped) {
    auto store = open_store(settings(3));
    const auto payload = pattern_bytes(3500, 3);
    rt_.block_on(folioark::core::blob::Unrecorded::put_bytes(*store, "books/2/a.epub", payload));
    const char* cut_once[] = {
        R"([{"method":"GET","action":"truncate","bytes":1750,"times":1}])",
        R"([{"method":"GET","action":"truncate","bytes":1750,"reset":true,"times":1}])",
        R"([{"method":"GET","action":"stall","stage":"mid_body","bytes":1000,"times":1}])",
        R"([{"method":"GET","action":"truncate","bytes":700,"times":3}])",
    };
    for (const char* rules : cut_once) {
        proxy_->set_rules(rules);
        EXPECT_EQ(rt_.block_on(folioark::core::blob::Unrecorded::get_bytes(*store, "books/2/a.epub", std::uint64_t{1} << 32)), payload) << rules;
        auto streamed = rt_.block_on(folioark::core::blob::Unrecorded::get_stream(*store, "books/2/a.epub"));
        EXPECT_EQ(rt_.block_on(drain(streamed.stream)), payload) << rules;
        proxy_->clear();
    }
    struct Cut {
        const char* rules;
        StorageFault fault;
    };
    const Cut always[] = {
        {R"([{"method":"GET","action":"truncate","bytes":100}])", StorageFault::Unreachable},
        {R"([{"method":"GET","action":"stall","stage":"after_headers"}])", StorageFault::TimedOut},
    };
    for (const auto& c : always) {
        proxy_->set_rules(c.rules);
        auto cut = failure_of([&]() -> Task<void> { co_await folioark::core::blob::Unrecorded::get_bytes(*store, "books/2/a.epub", std::uint64_t{1} << 32); });
        EXPECT_TRUE(cut.thrown) << c.rules;
        EXPECT_EQ(cut.fault, c.fault) << c.rules;
        proxy_->clear();
    }
}

// A cut answer continued after the object was replaced by another of the same size: s3rver
// ignores If-Match, so only the continuation's own entity tag tells the versions apart. The
// read fails instead of splicing the two.
TEST_F(S3FaultsTest, AContinuationOfAnotherVersionIsNeverSpliced) {
    auto store = open_store(settings(3, kAnswersOnly));
    const auto first = pattern_bytes(3500, 3);
    const auto second = pattern_bytes(3500, 4);
    const std::string rules =
        R"([{"method":"GET","key":")" + prefix_ + R"(/books/2/a.epub","action":"replace_after_cut","bytes":1750,"from":")" +
        prefix_ + R"(/books/2/b.epub","times":1}])";
    struct Read {
        const char* name;
        std::function<Task<std::string>()> read;
    };
    const Read reads[] = {
        {"read whole", [&]() -> Task<std::string> { co_return co_await folioark::core::blob::Unrecorded::get_bytes(*store, "books/2/a.epub", std::uint64_t{1} << 32); }},
        {"streamed",
         [&]() -> Task<std::string> {
             auto streamed = co_await folioark::core::blob::Unrecorded::get_stream(*store, "books/2/a.epub");
             co_return co_await drain(streamed.stream);
         }},
        {"ranged",
         [&]() -> Task<std::string> {
             auto streamed = co_await folioark::core::blob::Unrecorded::get_range(*store, "books/2/a.epub", 100, 3400);
             co_return co_await drain(streamed.stream);
         }},
    };
    for (const auto& r : reads) {
        SCOPED_TRACE(r.name);
        rt_.block_on(folioark::core::blob::Unrecorded::put_bytes(*store, "books/2/a.epub", first));
        rt_.block_on(folioark::core::blob::Unrecorded::put_bytes(*store, "books/2/b.epub", second));
        proxy_->set_rules(rules);
        auto cut = failure_of([&]() -> Task<void> { co_await r.read(); });
        EXPECT_EQ(proxy_->hits(0), 1);
        proxy_->clear();
        EXPECT_TRUE(cut.thrown);
        EXPECT_EQ(cut.fault, StorageFault::Failed);
        // The object was replaced indeed, and the permit came back.
        EXPECT_EQ(rt_.block_on(folioark::core::blob::Unrecorded::get_bytes(*store, "books/2/a.epub", std::uint64_t{1} << 32)), second);
        EXPECT_EQ(store->operations->counts().running, 0u);
    }
}

// A body that comes slower than the floor ends as slow and gives its permit back, whether it
// is read whole (a cover) or streamed (a download); a body read whole that keeps above the
// floor but takes longer than the operation's limit ends so too. A reader that pauses longer
// than the floor's stretch between pieces is never taken for a slow store.
TEST_F(S3FaultsTest, ABodySlowerThanTheFloorEndsAsSlow) {
    auto s = settings(0);
    s.idle_timeout = 1000ms;
    s.min_body_rate = 1024;
    auto store = open_store(s);
    const auto payload = pattern_bytes(20000, 6);
    rt_.block_on(folioark::core::blob::Unrecorded::put_bytes(*store, "covers/7.jpg", payload));
    struct Case {
        const char* name;
        const char* rules;
        bool whole;
    };
    const Case cases[] = {
        {"trickle, read whole", R"([{"method":"GET","action":"trickle","bytes":8,"interval_ms":100}])", true},
        {"trickle, streamed", R"([{"method":"GET","action":"trickle","bytes":8,"interval_ms":100}])", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        proxy_->set_rules(c.rules);
        auto slow = failure_of([&]() -> Task<void> {
            if (c.whole) {
                co_await folioark::core::blob::Unrecorded::get_bytes(*store, "covers/7.jpg", std::uint64_t{1} << 32);
            } else {
                auto streamed = co_await folioark::core::blob::Unrecorded::get_stream(*store, "covers/7.jpg");
                co_await drain(streamed.stream);
            }
        });
        proxy_->clear();
        EXPECT_TRUE(slow.thrown);
        EXPECT_EQ(slow.fault, StorageFault::TimedOut);
        EXPECT_EQ(store->operations->counts().running, 0u);
    }

    // Above the floor (8 bytes every 5 ms), but longer than a whole read may take.
    auto limited = settings(0);
    limited.idle_timeout = 1000ms;
    limited.operation_timeout = 1000ms;
    limited.min_body_rate = 16;
    auto bounded = open_store(limited);
    proxy_->set_rules(R"([{"method":"GET","action":"trickle","bytes":8,"interval_ms":5}])");
    auto long_read = failure_of([&]() -> Task<void> { co_await folioark::core::blob::Unrecorded::get_bytes(*bounded, "covers/7.jpg", std::uint64_t{1} << 32); });
    proxy_->clear();
    EXPECT_EQ(long_read.fault, StorageFault::TimedOut);

    // A sound store read by a reader that stops for longer than the stretch between pieces.
    const auto large = pattern_bytes(4 << 20, 7);
    rt_.block_on(folioark::core::blob::Unrecorded::put_bytes(*store, "books/3/a.m4b", large));
    auto streamed = rt_.block_on(folioark::core::blob::Unrecorded::get_stream(*store, "books/3/a.m4b"));
    std::string got;
    int pauses = 0;
    while (auto piece = rt_.block_on(streamed.stream.next())) {
        got += *piece;
        if (pauses < 3) {
            ++pauses;
            std::this_thread::sleep_for(1500ms);
        }
    }
    EXPECT_TRUE(got == large);
}

// The body of an error answer is read as a body read whole is: one that trickles without end
// is given up at the operation's limit or the floor, one that comes fast without end at a small
// cap, and the read fails as the status says, with its permit back. Unbounded, neither read
// would ever end.
TEST_F(S3FaultsTest, AnErrorAnswerWhoseBodyNeverEndsIsGivenUp) {
    auto s = settings(1);
    s.idle_timeout = 1000ms;
    s.operation_timeout = 3000ms;
    s.min_body_rate = 1024;
    auto store = open_store(s);
    rt_.block_on(Unrecorded::put_bytes(*store, "covers/8.jpg", pattern_bytes(3000, 8)));
    struct Case {
        const char* name;
        const char* rules;
    };
    const Case cases[] = {
        {"one byte every 100 ms", R"([{"method":"GET","action":"status","status":503,"trickle_ms":100,"endless":true}])"},
        {"as fast as it is read", R"([{"method":"GET","action":"status","status":503,"trickle_ms":0,"endless":true}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        proxy_->set_rules(c.rules);
        for (const bool whole : {true, false}) {
            auto failed = failure_of([&]() -> Task<void> {
                if (whole) {
                    co_await Unrecorded::get_bytes(*store, "covers/8.jpg", 1 << 20);
                } else {
                    auto streamed = co_await Unrecorded::get_stream(*store, "covers/8.jpg");
                    co_await drain(streamed.stream);
                }
            });
            EXPECT_TRUE(failed.thrown);
            EXPECT_EQ(failed.fault, StorageFault::Throttled);
            EXPECT_EQ(store->operations->counts().running, 0u);
        }
        EXPECT_GE(proxy_->hits(0), 1);
        proxy_->clear();
    }
    EXPECT_EQ(rt_.block_on(Unrecorded::get_bytes(*store, "covers/8.jpg", 1 << 20)), pattern_bytes(3000, 8));
}

// With writes hanging at the store, reads still get permits; the writes past the write share
// wait no longer than the permit limit and fail as busy.
TEST_F(S3FaultsTest, HangingWritesLeaveReadsTheirPermits) {
    auto s = settings(0);
    s.max_concurrency = 4;  // a write share of 2
    s.first_byte_timeout = 0ms;  // the stalled writes stay until the test lets them go
    s.idle_timeout = 0ms;
    s.permit_timeout = 300ms;
    auto store = open_store(s);
    const auto payload = pattern_bytes(2000, 5);
    rt_.block_on(folioark::core::blob::Unrecorded::put_bytes(*store, "covers/1.jpg", payload));
    proxy_->set_rules(R"([{"method":"PUT","action":"stall"}])");

    std::atomic<int> finished{0};
    for (int i = 0; i < 2; ++i) {
        runtime::spawn(rt_.executor(), [](BlobStoreHandle store, int i, std::atomic<int>* finished) -> Task<void> {
            try {
                co_await folioark::core::blob::Unrecorded::put_bytes(*store, "books/9/" + std::to_string(i), "x");
            } catch (const ApiError&) {
            }
            ++*finished;
        }(store, i, &finished), "stalled write");
    }
    ASSERT_TRUE(proxy_->wait_stalled(2));
    // A third write finds the write share taken and gives up as busy.
    auto extra = failure_of([&]() -> Task<void> { co_await folioark::core::blob::Unrecorded::put_bytes(*store, "books/9/x", "x"); });
    EXPECT_EQ(extra.fault, StorageFault::Busy);
    // Reads go on.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rt_.block_on(folioark::core::blob::Unrecorded::get_bytes(*store, "covers/1.jpg", std::uint64_t{1} << 32)), payload);
    proxy_->clear();
    for (int i = 0; i < 500 && finished.load() < 2; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(finished.load(), 2);
}

// The probe writes and removes an object: a store that refuses or drops writes, or stalls, is
// unhealthy, with the kind named; a working one is healthy and keeps no probe object.
TEST_F(S3FaultsTest, TheProbeWritesAndNamesWhatIsWrong) {
    auto store = open_store(settings());
    struct ProbeCase {
        const char* name;
        const char* rules;
        bool healthy;
        StorageFault fault;
    };
    const ProbeCase cases[] = {
        {"sound store", "[]", true, StorageFault::Unknown},
        {"writes refused", R"([{"method":"PUT","action":"status","status":403,"code":"AccessDenied"}])", false,
         StorageFault::Refused},
        {"removals refused", R"([{"method":"DELETE","action":"status","status":403,"code":"AccessDenied"}])", false,
         StorageFault::Refused},
        {"throttled", R"([{"action":"status","status":503,"code":"SlowDown"}])", false, StorageFault::Throttled},
        {"stalled", R"([{"action":"stall"}])", false, StorageFault::TimedOut},
        {"reset", R"([{"action":"reset"}])", false, StorageFault::Unreachable},
    };
    for (const auto& c : cases) {
        proxy_->set_rules(c.rules);
        auto outcome = rt_.block_on(store->probe("healthcheck-probe"));
        EXPECT_EQ(outcome.healthy, c.healthy) << c.name << ": " << outcome.error;
        EXPECT_EQ(outcome.fault, c.fault) << c.name;
        proxy_->clear();
    }
    // A refused removal left the probe object; the next sound probe removes it.
    EXPECT_TRUE(rt_.block_on(store->probe("healthcheck-probe")).healthy);
    EXPECT_FALSE(rt_.block_on(store->exists("healthcheck-probe")));
}

}  // namespace
}  // namespace folioark::core::blob
