#include "core/blob/cache_dirs.hpp"

#include "blob_test_support.hpp"
#include "platform/http_client/child_process.hpp"
#include "platform/log/log.hpp"
#include "support/peer.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <sys/stat.h>

#include <functional>
#include <mutex>
#include <thread>

namespace folioark::core::blob {
namespace {

using namespace testing;
using namespace std::chrono_literals;

void write_aged(const fs::path& p, std::size_t size, int age_seconds) {
    write_file(p, std::string(size, 'c'));
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
}

std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
        out.push_back(it->path().lexically_relative(root).generic_string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct LogCapture {
    std::mutex mutex;
    std::vector<std::string> lines;
    int id;
    LogCapture() { id = log::add_sink(&sink, this); }
    ~LogCapture() { log::remove_sink(id); }
    static void sink(const log::Event& e, void* self) {
        if (e.target != "folioark_api::cache") return;
        auto* c = static_cast<LogCapture*>(self);
        std::string line(e.message);
        for (const auto& f : e.fields) line += " " + std::string(f.key) + "=" + f.value;
        std::lock_guard g(c->mutex);
        c->lines.push_back(line);
    }
    std::vector<std::string> take() {
        std::lock_guard g(mutex);
        return std::exchange(lines, {});
    }
};

// Another process (a Python one) holding the cache's claim with `lock` (LOCK_SH or LOCK_EX)
// until the test stops it; made once it holds. `as` runs it as another user (a setpriv
// prefix), and `open_mode` is how it opens the file ("r" is enough for flock); a file it
// makes is 0600, as this version makes it.
struct ClaimHolder : folioark::testing::ChildProcess {
    ClaimHolder(const fs::path& cache, const std::string& lock, std::vector<std::string> as = {},
                const std::string& open_mode = "a")
        : ChildProcess(with_prefix(std::move(as),
                                   {"python3", "-c",
                                    "import fcntl,os,signal,sys\n"
                                    // Made as this version makes it, when the holder makes it.
                                    "f=open(sys.argv[1],sys.argv[2],opener=lambda p,fl:os.open(p,fl,0o600))\n"
                                    "fcntl.flock(f,fcntl." + lock + ")\n"
                                    "print('HELD',flush=True)\n"
                                    "signal.pause()\n",
                                    (cache / ".claim").string(), open_mode})) {
        wait_for_line("HELD");
    }
    static std::vector<std::string> with_prefix(std::vector<std::string> prefix, const std::vector<std::string>& argv) {
        prefix.insert(prefix.end(), argv.begin(), argv.end());
        return prefix;
    }
};

TEST(LruSweep, DeletesTheOldestFilesUntilTheRootFits) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::size_t, int>> files;  // size, age in seconds: a0, a1, ...
        std::uint64_t bound;
        std::pair<std::uint64_t, std::uint64_t> result;
        std::vector<std::string> left;
    };
    std::vector<Case> cases = {
        {"excess_of_six", {{5, 300}, {3, 200}, {4, 100}}, 6, {2, 8}, {"a2"}},
        {"exactly_the_bound", {{5, 300}, {3, 200}}, 8, {0, 0}, {"a0", "a1"}},
        // Bound 0: every non-empty file goes, and the empty ones older than the newest of them.
        {"bound_zero", {{0, 400}, {5, 300}, {3, 200}, {0, 100}}, 0, {3, 8}, {"a3"}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            // Spread over subdirectories: the sweep covers the whole root.
            write_aged(dir.path / (i % 2 ? "content" : "artifacts") / ("a" + std::to_string(i)), c.files[i].first,
                       c.files[i].second);
        }
        EXPECT_EQ(lru_sweep(dir.path, c.bound), c.result) << c.name;
        std::vector<std::string> left;
        for (const auto& entry : tree(dir.path)) {
            if (entry.find('/') != std::string::npos) left.push_back(entry.substr(entry.find('/') + 1));
        }
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.left) << c.name;
        // Directories, also emptied ones, stay.
        EXPECT_TRUE(fs::is_directory(dir.path / "artifacts")) << c.name;
    }
    EXPECT_EQ(lru_sweep("/nonexistent/folioark-cache", 0), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
}

TEST(LruSweep, NeverTakesTheClaimNorTheOwnersMarks) {
    // The oldest files of all, and of no size: a sweep over its bound would reach them first.
    TempDir cache;
    write_aged(cache.path / ".claim", 0, 5000);
    write_aged(cache.path / "owners" / "0123456789abcdef0123456789abcdef.owner", 0, 5000);
    write_aged(cache.path / "content" / "old", 100, 100);
    write_aged(cache.path / "content" / "new", 100, 1);
    EXPECT_EQ(lru_sweep(cache.path, 0), (std::pair<std::uint64_t, std::uint64_t>{2, 200}));
    EXPECT_TRUE(fs::exists(cache.path / ".claim"));
    EXPECT_TRUE(fs::exists(cache.path / "owners" / "0123456789abcdef0123456789abcdef.owner"));
    EXPECT_FALSE(fs::exists(cache.path / "content" / "old"));
}

TEST(LruSweep, SymbolicLinksAreFilesOfTheirOwnAndNeverFollowed) {
    TempDir outside, cache;
    write_file(outside.path / "precious.epub", std::string(1000, 'p'));
    write_aged(cache.path / "content/new", 10, 1);
    fs::create_directories(cache.path / "artifacts");
    fs::create_symlink(outside.path, cache.path / "artifacts/out-dir");
    fs::create_symlink(outside.path / "precious.epub", cache.path / "artifacts/out-file");
    fs::create_symlink(cache.path, cache.path / "content/loop");  // must not make the walk loop
    std::vector<CacheFileEntry> files;
    collect_cache_files(cache.path, files);
    EXPECT_EQ(files.size(), 4u);
    lru_sweep(cache.path, 0);
    EXPECT_EQ(read_file(outside.path / "precious.epub"), std::string(1000, 'p'));
    EXPECT_TRUE(tree(cache.path) == (std::vector<std::string>{"artifacts", "content"})) << ::testing::PrintToString(tree(cache.path));
}

TEST(CacheDirs, StartUpCreatesTheLayoutAndEmptiesOnlyTransientDirectories) {
    TempDir outside, cache;
    write_file(outside.path / "keep/book.epub", "keep me");
    write_file(cache.path / "uploads/spool-1", "x");
    write_file(cache.path / "uploads/batch/a", "x");
    write_file(cache.path / "uploads/batch/b", "x");
    fs::create_symlink(outside.path / "keep", cache.path / "uploads/batch/link-out");
    fs::create_symlink(outside.path / "keep", cache.path / "uploads/top-link-out");
    write_file(cache.path / "content/34-1a2b3c4d.epub", "cached");
    LogCapture logs;
    runtime::Runtime rt(1);
    rt.block_on(init_cache_dirs(cache.path, false, {}));
    for (auto name : kCacheSubdirs) EXPECT_TRUE(fs::is_directory(cache.path / name)) << name;
    EXPECT_TRUE(fs::is_empty(cache.path / "uploads"));
    EXPECT_EQ(read_file(cache.path / "content/34-1a2b3c4d.epub"), "cached");
    EXPECT_EQ(read_file(outside.path / "keep/book.epub"), "keep me");
    EXPECT_EQ(logs.take(), std::vector<std::string>{"Swept stale transient cache entries from previous run removed=3"});

    // Nothing left to sweep: nothing logged.
    rt.block_on(init_cache_dirs(cache.path, false, {}));
    EXPECT_TRUE(logs.take().empty());

    // A file where the root should be: refused, as every upload and read would fail later,
    // and the file is left as it was.
    write_file(cache.path / "file-root", "x");
    EXPECT_THROW(rt.block_on(init_cache_dirs(cache.path / "file-root", false, {})), CacheRefused);
    EXPECT_EQ(read_file(cache.path / "file-root"), "x");
    EXPECT_TRUE(logs.take().empty());

    // A root that cannot be made (below that file): one warning per subdirectory, one for the
    // sweep it cannot know to be safe, and start-up goes on.
    rt.block_on(init_cache_dirs(cache.path / "file-root/cache", false, {}));
    auto warnings = logs.take();
    ASSERT_EQ(warnings.size(), kCacheSubdirs.size() + 1);
    EXPECT_EQ(warnings.back().rfind("Skipped the sweep of stale transient cache entries", 0), 0u) << warnings.back();
    EXPECT_EQ(warnings[0].rfind("Failed to create cache subdirectory; check that the cache root (CACHE_DIR, default "
                                "<temp>/folioark-cache) is writable by the running user dir=" +
                                    (cache.path / "file-root/cache/uploads").string(),
                                0),
              0u)
        << warnings[0];
}

TEST(CacheDirs, SweeperRunsAfterEachIntervalAndLogsWhatItFreed) {
    TempDir cache;
    write_aged(cache.path / "content/old", 100, 100);
    write_aged(cache.path / "content/new", 100, 1);
    LogCapture logs;
    runtime::Runtime rt(1);
    spawn_cache_sweeper(rt.executor(), cache.path, 150, 20ms);
    for (int i = 0; i < 500 && fs::exists(cache.path / "content/old"); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(fs::exists(cache.path / "content/old"));
    EXPECT_TRUE(fs::exists(cache.path / "content/new"));
    std::this_thread::sleep_for(100ms);  // later sweeps find nothing to do and say nothing
    rt.shutdown();
    EXPECT_EQ(logs.take(), std::vector<std::string>{"Cache LRU sweep complete deleted=1 freed_bytes=100"});
}

// Every server and import on a machine shares one cache root by default: while another live
// process (here a Python one) holds its claim, a starting server leaves the transient entries
// alone; once that process is gone they are remnants and go.
TEST(CacheDirs, StartUpSweepLeavesTheEntriesOfAnotherLiveProcess) {
    TempDir cache;
    write_file(cache.path / "writeback/running.epub", "in use");
    runtime::Runtime rt(1);
    {
        ClaimHolder other(cache.path, "LOCK_SH");
        LogCapture logs;
        auto claim = rt.block_on(init_cache_dirs(cache.path, false, {}));
        EXPECT_TRUE(claim);
        EXPECT_EQ(read_file(cache.path / "writeback/running.epub"), "in use");
        const auto lines = logs.take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("Another process uses the cache; its transient entries are left alone", 0), 0u) << lines[0];
    }
    // Alone now: the sweep runs, and the claim it hands back is shared, so a second process
    // (an import) can claim the cache beside it.
    auto claim = rt.block_on(init_cache_dirs(cache.path, false, {}));
    EXPECT_TRUE(claim);
    EXPECT_FALSE(fs::exists(cache.path / "writeback/running.epub"));
    EXPECT_TRUE(rt.block_on(claim_cache(cache.path, false, {})));
}


// A process that holds the claim alone (here one of this user's, holding it exclusively for as
// long as the test lets it) delays a start by a bounded time only: after the bound the start is
// refused with a line naming the directory and CACHE_DIR, and a cancelled stop ends the wait at
// once with no claim and no sweep. Both verdicts hold however long the machine takes, as the
// holder never lets go on its own.
TEST(CacheDirs, WaitForAnotherStartIsBoundedAndEndsOnStop) {
    TempDir cache;
    write_file(cache.path / "writeback/running.epub", "in use");
    runtime::Runtime rt(1);
    ClaimHolder holder(cache.path, "LOCK_EX");

    struct Case {
        std::string name;
        bool initial_start;  // init_cache_dirs, or the import's claim_cache
    };
    for (const Case& c : {Case{"server start", true}, Case{"import", false}}) {
        LogCapture logs;
        std::string refused;
        try {
            if (c.initial_start) rt.block_on(init_cache_dirs(cache.path, false, {}, 150ms));
            else rt.block_on(claim_cache(cache.path, false, {}, 150ms));
        } catch (const CacheRefused& e) {
            refused = e.what();
        }
        EXPECT_NE(refused.find("another process has held the cache directory " + cache.path.string()), std::string::npos)
            << c.name << ": " << refused;
        EXPECT_NE(refused.find("CACHE_DIR"), std::string::npos) << c.name;
        const auto lines = logs.take();
        ASSERT_FALSE(lines.empty()) << c.name;
        EXPECT_EQ(lines[0].rfind("Waiting for another process to release the cache dir=" + cache.path.string(), 0), 0u)
            << lines[0];

        // Stopped while waiting (the bound far off): it returns with no claim.
        runtime::CancellationToken stop;
        std::thread stopper([&] {
            for (int i = 0; i < 3000; ++i) {
                const auto seen = logs.take();
                if (!seen.empty() && seen[0].rfind("Waiting for another process", 0) == 0) break;
                std::this_thread::sleep_for(10ms);
            }
            stop.cancel();
        });
        CacheClaim claim = c.initial_start ? rt.block_on(init_cache_dirs(cache.path, false, stop, std::chrono::hours(1)))
                                           : rt.block_on(claim_cache(cache.path, false, stop, std::chrono::hours(1)));
        stopper.join();
        EXPECT_FALSE(claim) << c.name;
        EXPECT_EQ(read_file(cache.path / "writeback/running.epub"), "in use") << c.name;
    }
}

// When whether another process lives cannot be told, nothing is swept and the log says why: a
// claim file that is not this user's own (a link planted in its place here; as another user's
// file, the end-to-end start tests), or one that cannot be opened.
TEST(CacheDirs, StartThatCannotTellWhetherAnotherProcessLivesDoesNotSweep) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> plant;
        std::string reason;  // the start of the reason logged, after the root
    };
    const std::vector<Case> cases = {
        {"claim file is a symbolic link", [](const fs::path& root) { fs::create_symlink("/dev/null", root / ".claim"); },
         "cannot open "},
        {"claim file is a directory", [](const fs::path& root) { fs::create_directories(root / ".claim"); },
         "cannot open "},
    };
    runtime::Runtime rt(1);
    for (const Case& c : cases) {
        TempDir cache;
        write_file(cache.path / "uploads/spool-1", "spooling");
        c.plant(cache.path);
        LogCapture logs;
        const CacheClaim claim = rt.block_on(init_cache_dirs(cache.path, false, {}));
        EXPECT_FALSE(claim) << c.name;
        EXPECT_EQ(read_file(cache.path / "uploads/spool-1"), "spooling") << c.name;
        const auto lines = logs.take();
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0].rfind("Skipped the sweep of stale transient cache entries: cannot tell whether another "
                                 "process uses the cache dir=" + cache.path.string() + " reason=" + c.reason,
                                 0),
                  0u)
            << c.name << ": " << lines[0];
    }
}

// The default root sits in the shared temporary directory: it is made the running user's own,
// and one that another user could write into is refused with a line naming it and CACHE_DIR.
// (A root of another user's is refused the same way; the end-to-end start tests make one as
// user nobody.)
TEST(CacheDirs, DefaultRootIsTheRunningUsersOwn) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> prepare;  // on the root's path, before the start
        std::string refused;                           // empty: accepted, and 0700 after the start
    };
    const std::vector<Case> cases = {
        {"absent: created 0700", [](const fs::path&) {}, ""},
        {"ours, readable by others: closed",
         [](const fs::path& root) {
             fs::create_directories(root);
             fs::permissions(root, fs::perms(0755));
         },
         ""},
        {"writable by others",
         [](const fs::path& root) {
             fs::create_directories(root);
             fs::permissions(root, fs::perms(0777));
         },
         "can be written by other users (mode 0777)"},
        {"a symbolic link", [](const fs::path& root) { fs::create_symlink("/tmp", root); },
         "is not a directory (a symbolic link or a file)"},
    };
    runtime::Runtime rt(1);
    for (const Case& c : cases) {
        TempDir tmp;
        const fs::path root = tmp.path / "folioark-cache";
        c.prepare(root);
        std::string refused;
        try {
            rt.block_on(init_cache_dirs(root, true, {}));
        } catch (const CacheRefused& e) {
            refused = e.what();
        }
        if (c.refused.empty()) {
            EXPECT_EQ(refused, "") << c.name;
            struct stat st{};
            ASSERT_EQ(::stat(root.c_str(), &st), 0) << c.name;
            EXPECT_EQ(st.st_mode & 07777, 0700u) << c.name;
            ASSERT_EQ(::stat((root / ".claim").c_str(), &st), 0) << c.name;
            EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
        } else {
            EXPECT_EQ(refused, "the cache directory " + root.string() + " " + c.refused +
                                   "; remove it, or set CACHE_DIR to a directory of the user running folioark")
                << c.name;
            EXPECT_FALSE(fs::exists(root / ".claim")) << c.name;
        }
    }
}

// An earlier version made the default root 0755 and its claim file 0644, so any local user
// could open the claim file and hold its lock: here user nobody opens it read-only and holds
// it alone from before the start, for as long as the test lets it. The start replaces that
// file with one of its own (0600, a new inode) and claims the cache at once, so the old
// descriptor holds nothing; a claim file this version made is kept as it is, since another
// of this user's processes may hold it.
TEST(CacheDirs, ClaimFileLeftByAnEarlierVersionIsReplacedBeforeItIsLocked) {
    const struct passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) FOLIOARK_PEER_MISSING("this machine has no user nobody to hold the claim as another user");
    if (::geteuid() != 0) FOLIOARK_PEER_MISSING("running a claim holder as user nobody needs root (CI runs as root)");
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0) FOLIOARK_PEER_MISSING("setpriv is not installed");
    const std::vector<std::string> as_nobody = {"setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                                                "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", "--",
                                                // The system's interpreter: root's own may be out of nobody's reach.
                                                "env", "PATH=/usr/local/bin:/usr/bin:/bin"};
    struct Case {
        std::string name;
        unsigned claim_mode;  // of the claim file found at the start
        bool held_by_nobody;
        bool replaced;
    };
    const std::vector<Case> cases = {
        {"0644, held alone by another user through a read-only descriptor", 0644, true, true},
        {"0644, nobody holding it", 0644, false, true},
        {"0600, this version's own", 0600, false, false},
    };
    runtime::Runtime rt(1);
    for (const Case& c : cases) {
        TempDir tmp;
        fs::permissions(tmp.path, fs::perms(0755));
        const fs::path root = tmp.path / "folioark-cache";
        fs::create_directories(root);
        fs::permissions(root, fs::perms(c.claim_mode == 0600 ? 0700 : 0755));
        write_file(root / ".claim", "");
        fs::permissions(root / ".claim", fs::perms(c.claim_mode));
        struct stat before{};
        ASSERT_EQ(::stat((root / ".claim").c_str(), &before), 0);
        // Kept open, so a replacement cannot be handed the old file's inode number.
        const int old_file = ::open((root / ".claim").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(old_file, 0);
        std::optional<ClaimHolder> holder;
        if (c.held_by_nobody) holder.emplace(root, "LOCK_EX", as_nobody, "r");

        std::string refused;
        CacheClaim claim;
        try {
            claim = rt.block_on(init_cache_dirs(root, true, {}, 150ms));
        } catch (const CacheRefused& e) {
            refused = e.what();
        }
        EXPECT_EQ(refused, "") << c.name;
        EXPECT_TRUE(claim) << c.name;
        struct stat after{};
        ASSERT_EQ(::stat((root / ".claim").c_str(), &after), 0) << c.name;
        EXPECT_EQ(after.st_mode & 07777, 0600u) << c.name;
        EXPECT_EQ(after.st_uid, ::geteuid()) << c.name;
        EXPECT_EQ(after.st_ino != before.st_ino, c.replaced) << c.name;
        ::close(old_file);
    }
}

}  // namespace
}  // namespace folioark::core::blob
