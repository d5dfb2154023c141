#include "core/blob/object_cache.hpp"

#include "blob_test_support.hpp"
#include "core/blob/file_hash.hpp"
#include "core/blob/local_backend.hpp"
#include "platform/log/log.hpp"
#include "support/condition.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>

namespace folioark::core::blob {
namespace {

using namespace testing;

// The local backend with a count of reads, and objects under "broken/" that fail after their
// first chunk: the store failing in the middle of a download.
class CountingBackend : public ObjectBackend {
public:
    explicit CountingBackend(fs::path root) : inner_(make_local_backend(std::move(root))) {}
    std::atomic<int> reads{0};

    Task<ObjectMetadata> put(std::string p, std::string d, std::optional<std::string> c) override {
        return inner_->put(std::move(p), std::move(d), std::move(c));
    }
    Task<std::shared_ptr<MultipartUpload>> start_multipart(std::string p, std::optional<std::string> c) override {
        return inner_->start_multipart(std::move(p), std::move(c));
    }
    Task<void> copy(std::string a, std::string b) override { return inner_->copy(std::move(a), std::move(b)); }
    std::unique_ptr<ListSource> list(std::string p) override { return inner_->list(std::move(p)); }
    Task<ObjectMetadata> head(std::string p) override { return inner_->head(std::move(p)); }
    Task<void> remove(std::string p) override { return inner_->remove(std::move(p)); }
    // Paths under "locked/" cannot be deleted.
    Task<DeleteResults> remove_many(std::vector<std::string> paths) override {
        std::vector<std::string> free;
        for (const auto& p : paths) {
            if (p.find("/locked/") == std::string::npos) free.push_back(p);
        }
        auto freed = co_await inner_->remove_many(free);
        DeleteResults out;
        std::size_t next = 0;
        for (const auto& p : paths) {
            if (p.find("/locked/") != std::string::npos) {
                out.emplace_back(BackendError("delete " + p + ": permission denied"));
            } else {
                out.push_back(freed[next++]);
            }
        }
        co_return out;
    }

    Task<BackendRead> get(std::string path, ReadOptions options) override {
        const int read_number = ++reads;
        auto read = co_await inner_->get(path, options);
        if (path.rfind("broken/", 0) == 0) read.body = std::make_unique<Broken>(std::move(read.body));
        if (path.rfind("held/", 0) == 0) {
            read.body = std::make_unique<Held>(std::move(read.body), held_open, read_number == 1 && fail_first_held);
        }
        co_return read;
    }

    // Reads under "held/" give nothing until the test lets them go; with `fail_first_held` the
    // first such read then fails (the store breaking off the first copier's download).
    std::promise<void> held_gate;
    std::shared_future<void> held_open = held_gate.get_future().share();
    bool fail_first_held = false;
    void let_held_go() { held_gate.set_value(); }

private:
    struct Held : ByteSource {
        std::unique_ptr<ByteSource> inner;
        std::shared_future<void> gate;
        bool fail;
        Held(std::unique_ptr<ByteSource> i, std::shared_future<void> g, bool f)
            : inner(std::move(i)), gate(std::move(g)), fail(f) {}
        Task<std::optional<std::string>> next() override {
            auto wait = [opened = gate] { opened.wait(); };
            co_await runtime::blocking(std::move(wait));
            if (fail) throw BackendError("connection reset by peer");
            co_return co_await inner->next();
        }
    };
    struct Broken : ByteSource {
        std::unique_ptr<ByteSource> inner;
        bool first = true;
        explicit Broken(std::unique_ptr<ByteSource> i) : inner(std::move(i)) {}
        Task<std::optional<std::string>> next() override {
            if (!first) throw BackendError("connection reset by peer");
            first = false;
            co_return co_await inner->next();
        }
    };
    std::shared_ptr<ObjectBackend> inner_;
};

class ObjectCacheTest : public ::testing::Test {
protected:
    std::shared_ptr<BlobStore> make(bool is_local) {
        backend_ = std::make_shared<CountingBackend>(dir_.path / "objects");
        fs::create_directories(dir_.path / "objects");
        return std::make_shared<BlobStore>("", dir_.path / "cache", backend_, 4, nullptr, is_local);
    }
    std::vector<std::string> names(const fs::path& d) {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(d, ec)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }

    runtime::Runtime rt_{2};
    TempDir dir_;
    std::shared_ptr<CountingBackend> backend_;
};

// The record of `bytes` written under `key`, as a verified put gives it (a local store's tags are
// never compared, and the fixtures put through the raw view, so there is no tag to hold).
StoredRecord record_of(std::string key, const std::string& bytes) {
    return StoredRecord{std::move(key), bytes.size(), sha256_hex(bytes), std::nullopt, std::nullopt};
}

TEST_F(ObjectCacheTest, ContentCacheCopiesOnceAndTrustsACopyOfTheCataloguedSize) {
    auto store = make(true);  // the local backend is copied as well
    const auto data = pattern_bytes(300000);
    rt_.block_on(folioark::core::blob::Unrecorded::put_bytes(*store, "books/1/34.epub", data));
    auto path = rt_.block_on(cache_object_locally(*store, record_of("books/1/34.epub", data), "34-1a2b3c4d.epub"));
    const std::string copy_name = "34-1a2b3c4d-" + record_tag(record_of("books/1/34.epub", data)) + ".epub";
    EXPECT_EQ(path, dir_.path / "cache/content" / copy_name);
    EXPECT_TRUE(read_file(path) == data);
    EXPECT_EQ(names(dir_.path / "cache/content"), std::vector<std::string>{copy_name});
    EXPECT_EQ(backend_->reads.load(), 1);
    EXPECT_EQ(rt_.block_on(cache_object_locally(*store, record_of("books/1/34.epub", data), "34-1a2b3c4d.epub")), path);
    EXPECT_EQ(backend_->reads.load(), 1);

    // A copy of another size (left by an older version, or cut short on disk) is dropped and
    // fetched again; one of the catalogued size is the answer without a store request.
    rt_.block_on(folioark::core::blob::Unrecorded::put_bytes(*store, "books/9/9.epub", "nine"));
    const auto nine = dir_.path / "cache/content" / ("9-" + record_tag(record_of("books/9/9.epub", "nine")) + ".epub");
    write_file(nine, "");
    EXPECT_EQ(read_file(rt_.block_on(cache_object_locally(*store, record_of("books/9/9.epub", "nine"), "9.epub"))), "nine");
    EXPECT_EQ(backend_->reads.load(), 2);
    write_file(nine, "NINE");
    EXPECT_EQ(read_file(rt_.block_on(cache_object_locally(*store, record_of("books/9/9.epub", "nine"), "9.epub"))), "NINE");
    EXPECT_EQ(backend_->reads.load(), 2);
}

// A store answer that is not the catalogued file (another object, another version, an error
// document, a truncated body) leaves no copy, fails as the store's fault, and gives its permit
// back; the catalogue's own bytes are then published.
TEST_F(ObjectCacheTest, ContentCacheRefusesBytesThatAreNotTheCataloguedFile) {
    auto store = make(false);
    const auto book = pattern_bytes(2896);
    auto same_size = book;
    same_size[2000] = static_cast<char>(same_size[2000] ^ 0x5a);
    const std::string error_body = "<?xml version=\"1.0\"?><Error><Code>InternalError</Code></Error>";
    struct Case {
        const char* name;
        std::string held;
    };
    const Case cases[] = {
        {"another, longer object", pattern_bytes(2900)},
        {"a same-size object of other bytes", same_size},
        {"an XML error document", error_body},
        {"the file cut short", book.substr(0, 1000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rt_.block_on(folioark::core::blob::Unrecorded::put_bytes(*store, "books/1/1.epub", c.held));
        auto e = catch_api_error(rt_, [&]() -> Task<void> {
            co_await cache_object_locally(*store, record_of("books/1/1.epub", book), "1-abcd.epub");
        });
        EXPECT_EQ(e.kind, ApiErrorKind::Storage);
        EXPECT_NE(e.text.find("the record holds"), std::string::npos) << e.text;
        EXPECT_TRUE(names(dir_.path / "cache/content").empty()) << ::testing::PrintToString(names(dir_.path / "cache/content"));
        EXPECT_EQ(store->operations->counts().running, 0u);
    }
    rt_.block_on(folioark::core::blob::Unrecorded::put_bytes(*store, "books/1/1.epub", book));
    const auto path = rt_.block_on(cache_object_locally(*store, record_of("books/1/1.epub", book), "1-abcd.epub"));
    EXPECT_TRUE(read_file(path) == book);
}

TEST_F(ObjectCacheTest, ContentCacheFailuresLeaveNoFileBehind) {
    auto store = make(false);
    rt_.block_on(folioark::core::blob::Unrecorded::put_bytes(*store, "broken/1.epub", pattern_bytes(200000)));
    struct Case {
        std::string name, key, file;
        ApiErrorKind kind;
        std::string text;
    };
    std::vector<Case> cases = {
        {"absent_object", "books/2/2.epub", "2.epub", ApiErrorKind::NotFound, "Not found: Object not found"},
        {"store_fails_mid_object", "broken/1.epub", "1.epub", ApiErrorKind::Storage,
         "Storage error: broken/1.epub: connection reset by peer"},
        {"name_leaving_the_directory", "broken/1.epub", "../1.epub", ApiErrorKind::Storage,
         "Storage error: Invalid content cache file name '../1.epub'"},
    };
    for (const auto& c : cases) {
        auto e = catch_api_error(rt_, [&]() -> Task<void> { co_await cache_object_locally(*store, record_of(c.key, pattern_bytes(200000)), c.file); });
        EXPECT_EQ(e.kind, c.kind) << c.name;
        EXPECT_EQ(e.text, c.text) << c.name;
        EXPECT_TRUE(names(dir_.path / "cache/content").empty()) << c.name << ": " << ::testing::PrintToString(names(dir_.path / "cache/content"));
        EXPECT_FALSE(fs::exists(dir_.path / "cache/1.epub")) << c.name;
    }
    EXPECT_EQ(store->operations->counts().running, 0u);
}

// A working copy is the record's bytes at the caller's path, verified as a cache copy is, and
// never published in the content cache; an answer that is not the record, or a store failing
// half-way, leaves nothing at the path.
TEST_F(ObjectCacheTest, AWorkingCopyIsTheRecordsBytesAndNeverACacheCopy) {
    auto store = make(false);
    const auto book = pattern_bytes(200000);
    auto other = book;
    other[150000] = static_cast<char>(other[150000] ^ 0x5a);
    rt_.block_on(folioark::core::blob::Unrecorded::put_bytes(*store, "books/1/1.epub", book));
    rt_.block_on(folioark::core::blob::Unrecorded::put_bytes(*store, "books/2/2.epub", other));
    rt_.block_on(folioark::core::blob::Unrecorded::put_bytes(*store, "broken/3.epub", book));
    fs::create_directories(dir_.path / "work");

    const auto copy = dir_.path / "work" / "1.epub";
    rt_.block_on(copy_object_to(*store, record_of("books/1/1.epub", book), copy));
    EXPECT_TRUE(read_file(copy) == book);
    EXPECT_TRUE(names(dir_.path / "cache/content").empty()) << ::testing::PrintToString(names(dir_.path / "cache/content"));

    struct Case {
        const char* name;
        std::string key;
        std::string text;
    };
    const Case cases[] = {
        {"a same-size object of other bytes", "books/2/2.epub", "the record holds"},
        {"the store failing half-way", "broken/3.epub", "connection reset by peer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir_.path / "work" / "failed.epub";
        auto e = catch_api_error(rt_, [&]() -> Task<void> { co_await copy_object_to(*store, record_of(c.key, book), path); });
        EXPECT_EQ(e.kind, ApiErrorKind::Storage);
        EXPECT_NE(e.text.find(c.text), std::string::npos) << e.text;
        EXPECT_FALSE(fs::exists(path));
    }
    EXPECT_EQ(names(dir_.path / "work"), std::vector<std::string>{"1.epub"});
    EXPECT_EQ(store->operations->counts().running, 0u);
}

// Two servers of other catalogues on one cache directory give out the same ids, and so the same
// names: each is given its own object's copy, never the other's, even of the same size.
TEST_F(ObjectCacheTest, ServersSharingACacheNeverTakeEachOthersCopies) {
    auto first = make(true);
    TempDir other_root;
    fs::create_directories(other_root.path / "objects");
    auto second = std::make_shared<BlobStore>("", dir_.path / "cache", make_local_backend(other_root.path / "objects"), 4,
                                              nullptr, true);
    rt_.block_on(folioark::core::blob::Unrecorded::put_bytes(*first, "bookdrop/1.epub", "first's book"));
    rt_.block_on(folioark::core::blob::Unrecorded::put_bytes(*second, "bookdrop/1.epub", "other book!!"));
    const auto a = rt_.block_on(cache_object_locally(*first, record_of("bookdrop/1.epub", "first's book"), "bookdrop-1.epub"));
    const auto b = rt_.block_on(cache_object_locally(*second, record_of("bookdrop/1.epub", "other book!!"), "bookdrop-1.epub"));
    EXPECT_NE(a, b);
    EXPECT_EQ(read_file(a), "first's book");
    EXPECT_EQ(read_file(b), "other book!!");
    EXPECT_EQ(read_file(rt_.block_on(cache_object_locally(*first, record_of("bookdrop/1.epub", "first's book"), "bookdrop-1.epub"))),
              "first's book");
}

TEST_F(ObjectCacheTest, ConcurrentCopiesOfOneNameEndWithOneWholeFile) {
    auto store = make(false);
    const auto data = pattern_bytes(1 << 20);
    rt_.block_on(folioark::core::blob::Unrecorded::put_bytes(*store, "books/5/5.pdf", data));
    constexpr int kCopies = 4;
    std::latch done(kCopies);
    std::vector<fs::path> paths(kCopies);
    for (int i = 0; i < kCopies; ++i) {
        boost::asio::co_spawn(
            rt_.executor(),
            [&, i]() -> Task<void> {
                paths[i] = co_await cache_object_locally(*store, record_of("books/5/5.pdf", data), "5-abcdef01.pdf");
                done.count_down();
            },
            boost::asio::detached);
    }
    done.wait();
    const std::string copy_name = "5-abcdef01-" + record_tag(record_of("books/5/5.pdf", data)) + ".pdf";
    for (const auto& p : paths) EXPECT_EQ(p, dir_.path / "cache/content" / copy_name);
    EXPECT_EQ(names(dir_.path / "cache/content"), std::vector<std::string>{copy_name});
    EXPECT_TRUE(read_file(paths[0]) == data);
}

// Readers that ask at once for the copy of one object no copy exists of yet (parallel sends or
// downloads of an audiobook nobody read yet) wait for the first one's copy: the disk holds one
// temporary copy of the object, never one a reader. A first copy that fails leaves the next
// reader to make its own.
TEST_F(ObjectCacheTest, ReadersOfOneUncopiedObjectWaitForOneCopy) {
    struct Case {
        const char* name;
        bool first_fails;
        int reads;
    };
    const Case cases[] = {{"the first copy succeeds", false, 1}, {"the first copy fails", true, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto backend = std::make_shared<CountingBackend>(dir.path / "objects");
        backend->fail_first_held = c.first_fails;
        fs::create_directories(dir.path / "objects");
        auto store = std::make_shared<BlobStore>("", dir.path / "cache", backend, 8, nullptr, false);
        const auto data = pattern_bytes(1 << 20);
        rt_.block_on(folioark::core::blob::Unrecorded::put_bytes(*store, "held/7.m4b", data));
        constexpr int kReaders = 6;
        std::latch done(kReaders);
        std::mutex mutex;
        std::vector<fs::path> paths;
        int failures = 0;
        for (int i = 0; i < kReaders; ++i) {
            boost::asio::co_spawn(
                rt_.executor(),
                [&]() -> Task<void> {
                    std::optional<fs::path> path;
                    try {
                        path = co_await cache_object_locally(*store, record_of("held/7.m4b", data), "7-abcd.m4b");
                    } catch (const ApiError&) {
                    }
                    {
                        std::lock_guard guard(mutex);
                        if (path) paths.push_back(*path);
                        else ++failures;
                    }
                    done.count_down();
                },
                boost::asio::detached);
        }
        const auto temporary = [&] {
            int count = 0;
            std::error_code ec;
            for (auto& e : fs::directory_iterator(dir.path / "cache/content", ec)) {
                if (e.path().extension() == ".tmp") ++count;
            }
            return count;
        };
        // Every reader has either begun its own copy or waits for another's.
        ASSERT_TRUE(folioark::testing::comes_to_hold([&] {
            const int reads = backend->reads.load();
            return reads + static_cast<int>(copies_awaited()) == kReaders && temporary() == reads;
        }));
        EXPECT_EQ(backend->reads.load(), 1);
        EXPECT_EQ(temporary(), 1);
        backend->let_held_go();
        done.wait();
        EXPECT_EQ(backend->reads.load(), c.reads);
        EXPECT_EQ(failures, c.first_fails ? 1 : 0);
        ASSERT_EQ(paths.size(), static_cast<std::size_t>(kReaders - failures));
        for (const auto& p : paths) EXPECT_EQ(p, paths.front());
        EXPECT_TRUE(read_file(paths.front()) == data);
        EXPECT_EQ(names(dir.path / "cache/content").size(), 1u) << ::testing::PrintToString(names(dir.path / "cache/content"));
        EXPECT_EQ(copies_awaited(), 0u);
    }
}

TEST_F(ObjectCacheTest, ArtifactCacheKeepsS3ObjectsAndNeverLocalOnes) {
    {
        auto local = make(true);
        rt_.block_on(folioark::core::blob::Unrecorded::put_bytes(*local, "covers/12.jpg", "jpeg"));
        EXPECT_EQ(rt_.block_on(get_bytes_cached(*local, record_of("covers/12.jpg", "jpeg"))), "jpeg");
        EXPECT_FALSE(fs::exists(dir_.path / "cache/artifacts"));
    }
    auto store = make(false);
    rt_.block_on(folioark::core::blob::Unrecorded::put_bytes(*store, "covers/12.jpg", "jpeg bytes"));
    rt_.block_on(folioark::core::blob::Unrecorded::put_bytes(*store, "covers/Ünï.jpg", "unicode"));
    const auto jpeg = record_of("covers/12.jpg", "jpeg bytes");
    const auto unicode = record_of("covers/Ünï.jpg", "unicode");
    EXPECT_EQ(rt_.block_on(get_bytes_cached(*store, jpeg)), "jpeg bytes");
    EXPECT_EQ(rt_.block_on(get_bytes_cached(*store, unicode)), "unicode");
    EXPECT_EQ(names(dir_.path / "cache/artifacts"),
              (std::vector<std::string>{"covers_12.jpg-" + jpeg.sha256, "covers_Ünï.jpg-" + unicode.sha256}));
    int reads = backend_->reads.load();
    // A hit is served from the file even once the object is gone.
    rt_.block_on(store->delete_object("covers/12.jpg"));
    EXPECT_EQ(rt_.block_on(get_bytes_cached(*store, jpeg)), "jpeg bytes");
    EXPECT_EQ(backend_->reads.load(), reads);
    // A new version is a new name: fetched again (and absent now).
    auto e = catch_api_error(rt_, [&]() -> Task<void> { co_await get_bytes_cached(*store, record_of("covers/12.jpg", "v2")); });
    EXPECT_EQ(e.kind, ApiErrorKind::NotFound);

    // An artifacts directory that cannot be written: the bytes still come back, every time.
    fs::remove_all(dir_.path / "cache/artifacts");
    write_file(dir_.path / "cache/artifacts", "not a directory");
    for (int i = 0; i < 2; ++i) EXPECT_EQ(rt_.block_on(get_bytes_cached(*store, unicode)), "unicode");
    EXPECT_EQ(backend_->reads.load(), reads + 3);
}

// A copy under the record's name whose bytes are not the record's (cut short on disk, or left
// by an older version from an unchecked read) is dropped and the object fetched again.
TEST_F(ObjectCacheTest, ArtifactCopyThatIsNotTheRecordIsFetchedAgain) {
    auto store = make(false);
    const std::string cover = pattern_bytes(5038);
    rt_.block_on(folioark::core::blob::Unrecorded::put_bytes(*store, "covers/1.jpg", cover));
    const auto record = record_of("covers/1.jpg", cover);
    const fs::path copy = dir_.path / "cache/artifacts" / artifact_file_name(record.key, record.sha256);
    for (const std::string& held : {cover.substr(0, 2519), pattern_bytes(5038, 9)}) {
        fs::create_directories(copy.parent_path());
        write_file(copy, held);
        const int reads = backend_->reads.load();
        EXPECT_TRUE(rt_.block_on(get_bytes_cached(*store, record)) == cover);
        EXPECT_EQ(backend_->reads.load(), reads + 1);
        EXPECT_TRUE(read_file(copy) == cover);
    }
}

TEST_F(ObjectCacheTest, ArtifactWritersOfSiblingNamesNeverMixTheirBytes) {
    // covers/7.jpg and covers/7.webp share a stem: concurrent misses must each publish their
    // own bytes under their own name.
    auto store = make(false);
    const auto jpg = pattern_bytes(400000, 1), webp = pattern_bytes(300000, 2);
    rt_.block_on(folioark::core::blob::Unrecorded::put_bytes(*store, "covers/7.jpg", jpg));
    rt_.block_on(folioark::core::blob::Unrecorded::put_bytes(*store, "covers/7.webp", webp));
    for (int round = 0; round < 5; ++round) {
        fs::remove_all(dir_.path / "cache/artifacts");
        std::latch done(8);
        for (int i = 0; i < 8; ++i) {
            boost::asio::co_spawn(
                rt_.executor(),
                [&, i]() -> Task<void> {
                    auto record = i % 2 ? record_of("covers/7.jpg", jpg) : record_of("covers/7.webp", webp);
                    auto got = co_await get_bytes_cached(*store, record);
                    EXPECT_TRUE(got == (i % 2 ? jpg : webp));
                    done.count_down();
                },
                boost::asio::detached);
        }
        done.wait();
        EXPECT_TRUE(read_file(dir_.path / "cache/artifacts" / ("covers_7.jpg-" + sha256_hex(jpg))) == jpg);
        EXPECT_TRUE(read_file(dir_.path / "cache/artifacts" / ("covers_7.webp-" + sha256_hex(webp))) == webp);
        EXPECT_EQ(names(dir_.path / "cache/artifacts").size(), 2u);
    }
}

struct WarningCapture {
    std::mutex mutex;
    std::vector<std::string> lines;
    int id = log::add_sink(&sink, this);
    ~WarningCapture() { log::remove_sink(id); }
    static void sink(const log::Event& e, void* self) {
        if (e.level != log::Level::Warn || e.target != "folioark_core::blob") return;
        auto* c = static_cast<WarningCapture*>(self);
        std::string line(e.message);
        for (const auto& f : e.fields) line += " " + std::string(f.key) + "=" + f.value;
        std::lock_guard g(c->mutex);
        c->lines.push_back(line);
    }
};

TEST_F(ObjectCacheTest, DeletePrefixCountsWhatWentAndWarnsOncePerObjectThatStayed) {
    auto store = make(true);
    for (auto key : {"books/12/a.epub", "books/12/locked/b.epub", "books/12/c.pdf"}) rt_.block_on(folioark::core::blob::Unrecorded::put_bytes(*store, key, "x"));
    WarningCapture warnings;
    EXPECT_EQ(rt_.block_on(store->delete_prefix("books/12")), 2u);
    ASSERT_EQ(warnings.lines.size(), 1u);
    EXPECT_EQ(warnings.lines[0],
              "delete_prefix: failed to delete object prefix=books/12 error=delete books/12/locked/b.epub: permission denied");
    EXPECT_TRUE(rt_.block_on(store->exists("books/12/locked/b.epub")));
}

}  // namespace
}  // namespace folioark::core::blob
