// The object store's operations, run on both backends: the local directory (in a temporary
// directory) and the S3-compatible one (against s3rver, each test under its own prefix).

#include "core/blob/blob_store.hpp"
#include "core/blob/deletion_round.hpp"
#include "core/blob/entity_tag.hpp"

#include "blob_test_support.hpp"
#include "s3rver_peer.hpp"
#include "support/peer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace folioark::core::blob {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class StoreTest : public ::testing::TestWithParam<std::string> {
protected:
    bool s3() const { return GetParam() == "s3"; }

    void SetUp() override {
        if (s3()) {
            std::string why;
            if (!S3rverPeer::get(&why)) FOLIOARK_PEER_MISSING(why);
        }
    }

    // Each S3 test works under its own store prefix in the shared bucket.
    StoreSettings settings(std::uint64_t max_concurrency = 32) const {
        StoreSettings s = s3() ? S3rverPeer::get()->settings(prefix_) : StoreSettings{};
        s.local_root = dir_.path / "data";
        s.cache_dir = dir_.path / "cache";
        s.max_concurrency = max_concurrency;
        return s;
    }

    BlobStoreHandle open(std::uint64_t max_concurrency = 32) const { return open_store(settings(max_concurrency)); }

    template <typename T>
    T run(Task<T> task) {
        return rt_.template block_on<T>(std::move(task));
    }

    Caught fails(std::function<Task<void>()> op) { return catch_api_error(rt_, std::move(op)); }

    runtime::Runtime rt_{2};
    TempDir dir_;
    std::string prefix_ = "t-" + crypto::uuid_v4();
};

TEST_P(StoreTest, PutsReadsAndProbesWholeObjects) {
    auto store = open();
    auto meta = run(folioark::core::blob::Unrecorded::put_bytes(*store, "covers/5.jpg", "first", "image/jpeg"));
    EXPECT_EQ(meta.size, 5u);
    EXPECT_EQ(meta.location, s3() ? prefix_ + "/covers/5.jpg" : "covers/5.jpg");
    auto first = run(store->head("covers/5.jpg"));
    EXPECT_EQ(first.size, 5u);
    ASSERT_TRUE(first.e_tag);
    EXPECT_EQ(run(folioark::core::blob::Unrecorded::get_bytes(*store, "/covers/5.jpg", std::uint64_t{1} << 32)), "first");  // leading "/" names the same object

    // A second put replaces the object, and its entity tag changes.
    run(folioark::core::blob::Unrecorded::put_bytes(*store, "covers/5.jpg", "second!", "image/jpeg"));
    auto second = run(store->head("covers/5.jpg"));
    EXPECT_EQ(second.size, 7u);
    EXPECT_NE(second.e_tag, first.e_tag);
    EXPECT_EQ(run(folioark::core::blob::Unrecorded::get_bytes(*store, "covers/5.jpg", std::uint64_t{1} << 32)), "second!");

    EXPECT_EQ(run(folioark::core::blob::Unrecorded::put_bytes(*store, "empty", "")).size, 0u);
    EXPECT_EQ(run(folioark::core::blob::Unrecorded::get_bytes(*store, "empty", std::uint64_t{1} << 32)), "");
    EXPECT_TRUE(run(store->exists("empty")));
}

TEST_P(StoreTest, ReadsByteRangesAndRefusesEmptyOrReversedOnes) {
    auto store = open();
    const std::string data = pattern_bytes(300000);
    run(folioark::core::blob::Unrecorded::put_bytes(*store, "books/1/2.epub", data));
    struct Case {
        std::uint64_t start, end;
    };
    for (Case c : {Case{0, 1}, Case{299999, 300000}, Case{1000, 200000}, Case{0, 300000}}) {
        auto got = run([&]() -> Task<std::string> {
            auto object = co_await folioark::core::blob::Unrecorded::get_range(*store, "books/1/2.epub", c.start, c.end);
            co_return co_await drain(object.stream);
        }());
        EXPECT_TRUE(got == data.substr(c.start, c.end - c.start)) << c.start << ".." << c.end;
    }
    // S3 would answer these with the whole object.
    for (Case c : {Case{5, 5}, Case{10, 4}}) {
        auto e = fails([&]() -> Task<void> { co_await folioark::core::blob::Unrecorded::get_range(*store, "books/1/2.epub", c.start, c.end); });
        EXPECT_EQ(e.kind, ApiErrorKind::Storage) << c.start << ".." << c.end;
        EXPECT_NE(e.text.find("books/1/2.epub: invalid byte range"), std::string::npos) << e.text;
    }
    // A range past the end is the store's refusal, not a short read.
    auto beyond = fails([&]() -> Task<void> { co_await folioark::core::blob::Unrecorded::get_range(*store, "books/1/2.epub", 400000, 400001); });
    EXPECT_EQ(beyond.kind, ApiErrorKind::Storage) << beyond.text;
}

TEST_P(StoreTest, MissingObjectsAreNotFoundAndInvalidKeysNeverReachTheStore) {
    auto store = open();
    struct Case {
        std::string name;
        std::function<Task<void>()> op;
        ApiErrorKind kind;
        std::string text;
    };
    std::vector<Case> cases = {
        {"head", [&]() -> Task<void> { co_await store->head("covers/5.jpg"); }, ApiErrorKind::NotFound,
         "Not found: Object not found"},
        {"get_bytes", [&]() -> Task<void> { co_await folioark::core::blob::Unrecorded::get_bytes(*store, "covers/5.jpg", std::uint64_t{1} << 32); }, ApiErrorKind::NotFound,
         "Not found: Object not found"},
        {"get_stream", [&]() -> Task<void> { co_await folioark::core::blob::Unrecorded::get_stream(*store, "covers/5.jpg"); }, ApiErrorKind::NotFound,
         "Not found: Object not found"},
        {"copy_from_missing", [&]() -> Task<void> { co_await store->copy("books/9/9.pdf", "books/1/1.pdf"); },
         ApiErrorKind::NotFound, "Not found: Object not found"},
        {"invalid_key_head", [&]() -> Task<void> { co_await store->head("covers/./5.jpg"); }, ApiErrorKind::Storage,
         "Storage error: Invalid object key 'covers/./5.jpg': path segment '.' is not allowed"},
        {"invalid_key_exists", [&]() -> Task<void> { co_await store->exists("covers//5.jpg"); }, ApiErrorKind::Storage,
         "Storage error: Invalid object key 'covers//5.jpg': empty path segment"},
        {"invalid_copy_target", [&]() -> Task<void> { co_await store->copy("a", "b/../c"); }, ApiErrorKind::Storage,
         "Storage error: Invalid object key 'b/../c': path segment '..' is not allowed"},
    };
    for (const auto& c : cases) {
        auto e = fails(c.op);
        EXPECT_TRUE(e.thrown) << c.name;
        EXPECT_EQ(e.kind, c.kind) << c.name;
        EXPECT_EQ(e.text, c.text) << c.name;
    }
    EXPECT_FALSE(run(store->exists("healthcheck-probe")));
    run(store->delete_if_exists("covers/5.jpg"));
    // Deleting an absent object: the local directory says so, a bucket answers success.
    auto del = fails([&]() -> Task<void> { co_await store->delete_object("covers/5.jpg"); });
    EXPECT_EQ(del.thrown, !s3()) << del.text;
    if (!s3()) { EXPECT_EQ(del.kind, ApiErrorKind::NotFound); }
}

TEST_P(StoreTest, PutReaderStoresFilesOfEverySizeFromTheirCurrentPosition) {
    auto store = open();
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{16777216}, std::size_t{16777217}}) {
        auto data = pattern_bytes(size + 3, static_cast<unsigned>(size));
        auto path = dir_.path / ("upload-" + std::to_string(size));
        write_file(path, data);
        int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ::lseek(fd, 3, SEEK_SET);  // the caller's position is where the object begins
        std::string key = "books/" + std::to_string(size) + "/1.epub";
        auto stored = run(folioark::core::blob::Unrecorded::put_reader(*store, key, std::make_shared<FdReader>(fd), "application/epub+zip"));
        ::close(fd);
        EXPECT_EQ(stored.size, size);
        auto back = run(folioark::core::blob::Unrecorded::get_bytes(*store, key, std::uint64_t{1} << 32));
        EXPECT_EQ(back.size(), size);
        EXPECT_TRUE(back == data.substr(3)) << size;
        const auto head = run(store->head(key));
        EXPECT_EQ(head.size, size);
        // The tag the write answered is the file's, whether it went up whole or in parts.
        EXPECT_EQ(stored.e_tag, head.e_tag) << size;
    }
}

// Fails after `limit` bytes, like a disk that errors in the middle of a file.
struct FailingReader : FileReader {
    std::size_t limit;
    std::size_t given = 0;
    explicit FailingReader(std::size_t l) : limit(l) {}
    std::size_t read(char* buf, std::size_t n) override {
        if (given >= limit) throw std::system_error(EIO, std::system_category());
        n = std::min(n, limit - given);
        std::memset(buf, 'x', n);
        given += n;
        return n;
    }
};

TEST_P(StoreTest, PutReaderFailingMidFileLeavesTheOldObjectAndNoUpload) {
    auto store = open();
    run(folioark::core::blob::Unrecorded::put_bytes(*store, "books/3/4.epub", "old"));
    // Small (one put) and large (a multipart upload already under way).
    for (std::size_t limit : {std::size_t{100000}, std::size_t{20 * 1024 * 1024}}) {
        auto e = fails([&]() -> Task<void> {
            co_await folioark::core::blob::Unrecorded::put_reader(*store, "books/3/4.epub", std::make_shared<FailingReader>(limit));
        });
        EXPECT_EQ(e.kind, ApiErrorKind::Storage);
        EXPECT_EQ(e.text.rfind("Storage error: books/3/4.epub: read failed during upload: ", 0), 0u) << e.text;
        EXPECT_EQ(run(folioark::core::blob::Unrecorded::get_bytes(*store, "books/3/4.epub", std::uint64_t{1} << 32)), "old");
    }
    // s3rver keeps no record of aborted uploads; the abort request itself is checked against
    // the recording stub (s3_protocol_test).
    if (!s3()) {
        std::vector<std::string> left;
        for (auto& e : fs::recursive_directory_iterator(dir_.path / "data")) left.push_back(e.path().filename());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"3", "4.epub", "books"})) << ::testing::PrintToString(left);
    }
    // The permit came back on the failure paths.
    EXPECT_EQ(store->operations->counts().running, 0u);
}

TEST_P(StoreTest, CopiesInsideTheStore) {
    auto store = open();
    run(folioark::core::blob::Unrecorded::put_bytes(*store, "bookdrop/in.epub", "payload"));
    run(folioark::core::blob::Unrecorded::put_bytes(*store, "books/1/1.epub", "older"));
    run(store->copy("bookdrop/in.epub", "books/1/1.epub"));
    EXPECT_EQ(run(folioark::core::blob::Unrecorded::get_bytes(*store, "books/1/1.epub", std::uint64_t{1} << 32)), "payload");
    EXPECT_EQ(run(folioark::core::blob::Unrecorded::get_bytes(*store, "bookdrop/in.epub", std::uint64_t{1} << 32)), "payload");
}

TEST_P(StoreTest, ListsByWholeSegmentsAndYieldsKeys) {
    auto store = open();
    for (auto key : {"books/1/2.epub", "books/1/3.pdf", "books/10/deep/x.bin", "booksX/1", "covers/1.jpg"}) {
        run(folioark::core::blob::Unrecorded::put_bytes(*store, key, key));
    }
    std::vector<std::string> books = {"books/1/2.epub", "books/1/3.pdf", "books/10/deep/x.bin"};
    EXPECT_EQ(run(list_keys(*store, "books/")), books);
    EXPECT_EQ(run(list_keys(*store, "books")), books);
    EXPECT_EQ(run(list_keys(*store, "books/1")), (std::vector<std::string>{"books/1/2.epub", "books/1/3.pdf"}));
    EXPECT_TRUE(run(list_keys(*store, "thumbnails/")).empty());

    auto listed = run([&]() -> Task<ObjectMetadata> {
        auto listing = store->list_prefix("covers");
        auto item = co_await listing.next();
        co_return *item;
    }());
    EXPECT_EQ(listed.location, "covers/1.jpg");
    EXPECT_EQ(listed.size, 12u);
    EXPECT_TRUE(listed.e_tag);

    // An invalid prefix: one error item, then the end, and the permit is back.
    auto outcome = run([&]() -> Task<std::pair<std::string, bool>> {
        auto listing = store->list_prefix("books//x");
        std::string error;
        try {
            co_await listing.next();
        } catch (const ApiError& e) {
            error = e.text();
        }
        co_return std::pair{error, (co_await listing.next()).has_value()};
    }());
    EXPECT_EQ(outcome.first, "Storage error: Invalid object key 'books//x': empty path segment");
    EXPECT_FALSE(outcome.second);
    EXPECT_EQ(store->operations->counts().running, 0u);
}

TEST_P(StoreTest, DeletesByPrefixWithoutTouchingNeighbours) {
    auto store = open();
    for (auto key : {"books/12/1.epub", "books/12/2.pdf", "books/12/x/3.cbz", "books/120/1.epub", "sidecars/12/1.metadata.json"}) {
        run(folioark::core::blob::Unrecorded::put_bytes(*store, key, "x"));
    }
    EXPECT_EQ(run(store->delete_prefix("books/12/")), 3u);
    EXPECT_EQ(run(list_keys(*store, "books")), (std::vector<std::string>{"books/120/1.epub"}));
    EXPECT_EQ(run(store->delete_prefix("thumbnails")), 0u);
    EXPECT_TRUE(run(store->exists("sidecars/12/1.metadata.json")));
}

// Runs `op` on the runtime and tells whether it finished within `wait`.
bool finishes_within(runtime::Runtime& rt, std::function<Task<void>()> op, std::chrono::milliseconds wait) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    boost::asio::co_spawn(
        rt.executor(),
        [op = std::move(op), done]() -> Task<void> {
            try {
                co_await op();
            } catch (const ApiError&) {
            }
            *done = true;
        },
        boost::asio::detached);
    for (auto until = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < until && !done->load();) {
        std::this_thread::sleep_for(10ms);
    }
    return done->load();
}

TEST_P(StoreTest, AListingHoldsItsPermitUntilDropped) {
    auto store = open(0);  // 0 means one permit
    EXPECT_EQ(store->operations->rules().places, 1u);
    run(folioark::core::blob::Unrecorded::put_bytes(*store, "a/1", "one"));
    run(folioark::core::blob::Unrecorded::put_bytes(*store, "a/2", "two"));
    // The listing keeps the only permit; an operation started meanwhile (even one with an
    // invalid key) waits until the listing is dropped.
    for (std::string waiting_key : {"a/2", "a//bad"}) {
        auto listing = std::make_shared<ObjectListing>(store->list_prefix("a"));
        EXPECT_TRUE(run(listing->next()).has_value());
        EXPECT_EQ(store->operations->counts().running, 1u);
        auto done = std::make_shared<std::atomic<bool>>(false);
        boost::asio::co_spawn(
            rt_.executor(),
            [&store, waiting_key, done]() -> Task<void> {
                try {
                    co_await store->exists(waiting_key);
                } catch (const ApiError&) {
                }
                *done = true;
            },
            boost::asio::detached);
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(done->load()) << "the listing let " << waiting_key << " through";
        listing.reset();
        for (int i = 0; i < 500 && !done->load(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(done->load()) << waiting_key << ": waiter never ran";
    }
    EXPECT_EQ(store->operations->counts().running, 0u);
}

// A stream holds a permit only while it reads the store: a reader that stops taking pieces (a
// client that stops reading a download) must not hold up every other store operation.
TEST_P(StoreTest, AStalledStreamHoldsNoPermitBetweenPieces) {
    auto store = open(0);  // 0 means one permit
    run(folioark::core::blob::Unrecorded::put_bytes(*store, "a/1", pattern_bytes(2000000)));
    run(folioark::core::blob::Unrecorded::put_bytes(*store, "a/2", "two"));
    std::vector<std::shared_ptr<StreamedObject>> stalled;
    for (int i = 0; i < 3; ++i) {
        stalled.push_back(std::make_shared<StreamedObject>(run(folioark::core::blob::Unrecorded::get_stream(*store, "a/1"))));
        EXPECT_TRUE(run(stalled.back()->stream.next()).has_value());
    }
    EXPECT_EQ(store->operations->counts().running, 0u);
    EXPECT_TRUE(finishes_within(rt_, [&]() -> Task<void> { EXPECT_EQ(co_await folioark::core::blob::Unrecorded::get_bytes(*store, "a/2", std::uint64_t{1} << 32), "two"); }, 10s))
        << "a stalled stream held the only permit";
    // The stalled streams still read on, each piece under the permit, and end with the object.
    std::uint64_t total = 0;
    while (auto piece = run(stalled.front()->stream.next())) total += piece->size();
    EXPECT_GT(total, 0u);
    EXPECT_EQ(store->operations->counts().running, 0u);
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values("local", "s3"),
                         [](const auto& info) { return info.param; });

// A failure's text may reach a client (a batch names why each entry failed); the local
// store's root is the data directory, so the text names paths inside it relative to it.
TEST(LocalStoreFailures, NameNoPathOutsideTheStore) {
    runtime::Runtime rt{2};
    TempDir dir;
    StoreSettings s;
    s.local_root = dir.path / "data";
    s.cache_dir = dir.path / "cache";
    auto store = open_store(s);
    const std::string root = fs::canonical(s.local_root).string();
    // A file where the icons' directory should be, a directory where an object should be, and
    // a name longer than a file name may be.
    rt.block_on(folioark::core::blob::Unrecorded::put_bytes(*store, "icons/svg", "not a directory"));
    fs::create_directories(s.local_root / "covers" / "1.jpg");
    const std::string long_key = "icons/" + std::string(252, 'b') + ".svg";
    write_file(dir.path / "upload.bin", pattern_bytes(100));
    const int upload = ::open((dir.path / "upload.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(upload, 0);
    struct Case {
        std::string name;
        std::function<Task<void>()> op;
        std::string names;  // the store path the text names instead; none for an answer to a client
    };
    const std::vector<Case> cases = {
        {"put under a file", [&]() -> Task<void> { co_await folioark::core::blob::Unrecorded::put_bytes(*store, "icons/svg/a.svg", "x"); }, "icons/svg"},
        {"put a name too long", [&]() -> Task<void> { co_await folioark::core::blob::Unrecorded::put_bytes(*store, long_key, "x"); }, "icons/bbb"},
        {"copy onto a directory", [&]() -> Task<void> { co_await store->copy("icons/svg", "covers/1.jpg"); }, "covers/1.jpg"},
        {"read a directory", [&]() -> Task<void> { co_await folioark::core::blob::Unrecorded::get_bytes(*store, "covers/1.jpg", std::uint64_t{1} << 32); }, ""},
        {"stream below a file", [&]() -> Task<void> { co_await folioark::core::blob::Unrecorded::get_stream(*store, "icons/svg/a.svg"); }, ""},
        {"put a file below a file",
         [&]() -> Task<void> { co_await folioark::core::blob::Unrecorded::put_reader(*store, "icons/svg/big.bin", std::make_shared<FdReader>(upload)); },
         "icons/svg"},
    };
    for (const auto& c : cases) {
        const auto e = catch_api_error(rt, c.op);
        ASSERT_TRUE(e.thrown) << c.name;
        EXPECT_EQ(e.text.find(root), std::string::npos) << c.name << ": " << e.text;
        // A not-found error is answered as it stands, so it names no key at all.
        if (c.names.empty()) EXPECT_EQ(e.text, "Not found: Object not found") << c.name;
        else EXPECT_NE(e.text.find(c.names), std::string::npos) << c.name << ": " << e.text;
    }
    ::close(upload);
}

// Writes to a local store whose directory is on a read-only mount fail as that kind, whether
// the object's directory is there already or has to be made; reads go on.
TEST(LocalStoreFailures, WritesRefusedByAReadOnlyMountSaySo) {
    runtime::Runtime rt{2};
    TempDir dir;
    const auto root = dir.path / "data";
    fs::create_directories(root);
    if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=1m") != 0) {
        FOLIOARK_PEER_MISSING("cannot mount a tmpfs here (needs CAP_SYS_ADMIN): " + std::string(std::strerror(errno)));
    }
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{root};
    StoreSettings s;
    s.local_root = root;
    s.cache_dir = dir.path / "cache";
    auto store = open_store(s);
    rt.block_on(folioark::core::blob::Unrecorded::put_bytes(*store, "covers/1.jpg", "picture"));
    ASSERT_EQ(::mount("tmpfs", root.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=1m"), 0) << std::strerror(errno);
    struct Case {
        const char* name;
        std::function<Task<void>()> op;
    };
    const Case cases[] = {
        {"put beside an object", [&]() -> Task<void> { co_await folioark::core::blob::Unrecorded::put_bytes(*store, "covers/2.jpg", "x"); }},
        {"put in a new directory", [&]() -> Task<void> { co_await folioark::core::blob::Unrecorded::put_bytes(*store, "books/1/2.epub", "x"); }},
        {"copy", [&]() -> Task<void> { co_await store->copy("covers/1.jpg", "covers/3.jpg"); }},
        {"delete", [&]() -> Task<void> { co_await store->delete_object("covers/1.jpg"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StorageFault fault = StorageFault::Unknown;
        try {
            rt.block_on(c.op());
            ADD_FAILURE() << "the write succeeded";
        } catch (const ApiError& e) {
            fault = e.storage_fault();
        }
        EXPECT_EQ(fault, StorageFault::ReadOnly);
    }
    EXPECT_EQ(rt.block_on(folioark::core::blob::Unrecorded::get_bytes(*store, "covers/1.jpg", std::uint64_t{1} << 32)), "picture");
}

// A deletion round on a local store: its removals, and none started once it has spent the
// store's operation limit.
struct DeletionRounds : ::testing::Test {
    runtime::Runtime rt{2};
    TempDir dir;

    BlobStoreHandle open(std::chrono::milliseconds limit) {
        StoreSettings settings;
        settings.operation_timeout = limit;
        return open_local_store(dir.path / "store", dir.path / "cache", settings);
    }
};

TEST_F(DeletionRounds, RemovesPresentAndAbsentObjects) {
    auto store = open(std::chrono::minutes(3));
    rt.block_on(folioark::core::blob::Unrecorded::put_bytes(*store, "covers/1.jpg", "a"));
    DeletionRound round(*store);
    const auto present = rt.block_on(round.remove("covers/1.jpg"));
    const auto absent = rt.block_on(round.remove("covers/2.jpg"));
    EXPECT_TRUE(present.done && present.tried);
    EXPECT_TRUE(absent.done && absent.tried);
    EXPECT_FALSE(round.stopped());
    EXPECT_FALSE(rt.block_on(store->exists("covers/1.jpg")));
}

TEST_F(DeletionRounds, StartsNoRemovalPastTheOperationLimit) {
    auto store = open(std::chrono::milliseconds(1));
    rt.block_on(folioark::core::blob::Unrecorded::put_bytes(*store, "covers/1.jpg", "a"));
    DeletionRound round(*store);
    // Until the clock has passed the round's limit (bounded: the clock moves on).
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2)) {
    }
    const auto removal = rt.block_on(round.remove("covers/1.jpg"));
    EXPECT_FALSE(removal.done);
    EXPECT_FALSE(removal.tried);
    EXPECT_TRUE(round.stopped());
    EXPECT_EQ(round.skipped(), 1u);
    EXPECT_TRUE(rt.block_on(store->exists("covers/1.jpg")));
}

// The forms one store's tag comes in (quoted or not, marked weak or not) name one object;
// another tag, a multipart suffix or a part of the tag name another.
TEST(EntityTag, OneTagInEveryFormNamesOneObject) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"\"9a0364b9e99bb480dd25e1f0284c8555\"", "W/\"9a0364b9e99bb480dd25e1f0284c8555\"", true},
        {"\"9a0364b9e99bb480dd25e1f0284c8555\"", "9a0364b9e99bb480dd25e1f0284c8555", true},
        {"W/\"abc-2\"", "abc-2", true},
        {"\"abc-2\"", "\"abc\"", false},
        {"\"abc\"", "\"abd\"", false},
        {"W/", "\"\"", true},
        {"\"w/abc\"", "abc", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_entity_tag(c.a, c.b), c.same) << c.a << " / " << c.b;
        EXPECT_EQ(same_entity_tag(c.b, c.a), c.same) << c.b << " / " << c.a;
    }
    EXPECT_TRUE(same_optional_entity_tag(std::nullopt, std::nullopt));
    EXPECT_FALSE(same_optional_entity_tag(std::string("\"a\""), std::nullopt));
    EXPECT_TRUE(same_optional_entity_tag(std::string("\"a\""), std::string("W/\"a\"")));
}

}  // namespace
}  // namespace folioark::core::blob
