#include "bin/commands/import.hpp"

#include "app/serve/serve.hpp"
#include "bin/commands/common.hpp"
#include "core/blob/cache_dirs.hpp"
#include "core/error/api_error.hpp"
#include "core/error/error_text.hpp"
#include "core/models/enums.hpp"
#include "core/repository/library.hpp"
#include "core/repository/library_path.hpp"
#include "media/cover/cover_store.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/turn.hpp"
#include "platform/runtime/work_gate.hpp"
#include "platform/text/ascii.hpp"
#include "service/ingest/ingest.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <malloc.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

namespace folioark::bin::commands::import {
namespace {

namespace ingest = service::ingest;
using core::ApiError;
using core::ApiErrorKind;

// Text shown to the operator: bytes that are not UTF-8 become U+FFFD.
std::string display(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = n > 0 && i + n <= bytes.size();
        for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
        if (ok && n == 2) ok = c >= 0xC2;
        if (ok && n == 3) {
            const auto c1 = static_cast<unsigned char>(bytes[i + 1]);
            ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
        }
        if (ok && n == 4) {
            const auto c1 = static_cast<unsigned char>(bytes[i + 1]);
            ok = c <= 0xF4 && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
        }
        if (!ok) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(bytes.substr(i, n));
        i += n;
    }
    return out;
}

bool valid_utf8(std::string_view bytes) { return display(bytes) == bytes; }

std::string last_component(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string_view type_name(core::models::enums::BookFileType type) {
    return json_enum_texts(type)[static_cast<std::size_t>(type)];
}

// A signal that fires once: waiters block until release().
class Signal {
public:
    Signal() : held_(turn_.try_take()) {}
    runtime::Task<void> wait() {
        auto passed = co_await turn_.take();
    }
    void release() {
        if (held_) held_->release();
    }

private:
    runtime::Turn turn_;
    std::optional<runtime::Turn::Held> held_;
};

struct Counters {
    std::uint64_t imported = 0;
    std::uint64_t restored = 0;
    std::uint64_t skipped = 0;
    std::uint64_t errors = 0;
    std::uint64_t warnings = 0;
};

// Everything the workers of one run share.
struct Run {
    explicit Run(ingest::IngestServices s) : services(std::move(s)) {}

    ingest::IngestServices services;
    std::filesystem::path cache_root;
    std::int64_t library_id = 0;
    std::int64_t path_id = 0;
    std::vector<std::string> files;
    // turns[i] fires when file i has taken its place among the commits; files wait for the
    // commit of an earlier file with the same content.
    std::vector<std::unique_ptr<Signal>> turns;
    // read_turns[i] fires when file i may read its metadata and cover: once the file `readers`
    // places before it has written its rows (or needs none). A file read holds its decoded cover,
    // and with it one of the image gate's places, until its book is saved in list order; were
    // later files let to read first, they could hold every place while they wait for an earlier
    // file that waits for a place. Within the window the earliest file always finds one free.
    std::vector<std::unique_ptr<Signal>> read_turns;
    std::size_t readers = 1;
    // id_turns[i] (row_turns[i]) fires when every file before i has reserved its new book's ids
    // (written its rows) or needs none, so books are numbered and saved in list order while
    // the files are read, hashed and stored in parallel.
    std::vector<std::unique_ptr<Signal>> id_turns;
    std::vector<std::unique_ptr<Signal>> row_turns;
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<Signal>> last_commit_by_hash;
    // Result text per file, printed in list order as soon as every earlier one is known.
    std::vector<std::string> out_text;
    std::vector<std::string> err_text;
    std::vector<bool> finished;
    std::size_t next_to_print = 0;
    Counters counters;

    void finish(std::size_t index, std::string out, std::string err) {
        std::lock_guard lock(mutex);
        out_text[index] = std::move(out);
        err_text[index] = std::move(err);
        finished[index] = true;
        while (next_to_print < files.size() && finished[next_to_print]) {
            if (!out_text[next_to_print].empty()) print(out_text[next_to_print]);
            if (!err_text[next_to_print].empty()) {
                std::fwrite(err_text[next_to_print].data(), 1, err_text[next_to_print].size(), stderr);
                std::fflush(stderr);
            }
            out_text[next_to_print].clear();
            err_text[next_to_print].clear();
            ++next_to_print;
        }
    }
};

bool is_duplicate(const ApiError& e) {
    return e.kind() == ApiErrorKind::BadRequest && e.payload().rfind("Duplicate file detected", 0) == 0;
}

// `done` goes with the file's end: the run waits on it for the file's place in its window.
runtime::Task<void> import_one(Run& run, std::size_t index, runtime::OneshotSender<bool> done) {
    const std::string& path = run.files[index];
    std::string file_name = last_component(path);
    if (!valid_utf8(file_name)) file_name = "unknown";
    const auto kind = book_file_kind(last_component(path));

    std::optional<ingest::SpooledFile> spooled;
    std::optional<ingest::PreparedIngest> prepared;
    std::optional<ingest::IngestOutcome> outcome;
    std::exception_ptr failure;

    try {
        auto spooling = ingest::spool_local_file(path, run.cache_root);
        spooled = co_await std::move(spooling);
        co_await run.read_turns[index]->wait();
        ingest::IngestRequest request{file_name, kind->extension, kind->book_type, run.library_id, run.path_id, true};
        auto preparing = ingest::prepare_ingest(run.services, *spooled, std::move(request), std::nullopt);
        prepared = co_await std::move(preparing);
    } catch (...) {
        failure = std::current_exception();
    }

    // Take this file's place in list order, behind the last earlier file with its content.
    co_await run.turns[index]->wait();
    std::shared_ptr<Signal> before;
    auto mine = std::make_shared<Signal>();
    if (prepared) {
        std::lock_guard lock(run.mutex);
        auto& last = run.last_commit_by_hash[prepared->spooled.hash];
        before = std::exchange(last, mine);
    }
    run.turns[index + 1]->release();
    if (before) co_await before->wait();

    const ingest::CommitTurns order{
        [&run, index] { return run.id_turns[index]->wait(); }, [&run, index] { run.id_turns[index + 1]->release(); },
        [&run, index] { return run.row_turns[index]->wait(); }, [&run, index] { run.row_turns[index + 1]->release(); }};
    if (prepared) {
        try {
            auto committing = ingest::commit_ingest(run.services, *prepared, &order);
            outcome = co_await std::move(committing);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // A file that took neither turn (a duplicate, a failure) passes both on in its place.
    co_await order.await_ids();
    order.pass_ids();
    co_await order.await_rows();
    order.pass_rows();
    // Released in list order, as the row turns pass; a file that failed before its read
    // still takes its turn first, so the window never skips one.
    if (index + run.readers < run.read_turns.size()) run.read_turns[index + run.readers]->release();
    mine->release();
    if (prepared && outcome) {
        auto finishing = ingest::finish_ingest(run.services, *prepared, *outcome);
        co_await std::move(finishing);
        auto announcing = ingest::announce_book_added(run.services.publish_book_added, outcome->book_id, run.library_id);
        co_await std::move(announcing);
    }
    if (spooled) {
        auto removal = ingest::remove_spool_file(spooled->path);
        co_await std::move(removal);
    }

    std::string out;
    std::string err;
    {
        std::lock_guard lock(run.mutex);
        if (outcome && outcome->restored) {
            ++run.counters.restored;
            out = fmt::format("  restored: {} (book {})\n", file_name, outcome->book_id);
        } else if (outcome) {
            ++run.counters.imported;
            out = fmt::format("  imported: {} (book {})\n", file_name, outcome->book_id);
            if (prepared->extraction_failure) {
                ++run.counters.warnings;
                err = fmt::format("  WARNING {}: no reader could open it, imported with the title from its file name: {}\n",
                                  display(path), *prepared->extraction_failure);
            }
        } else {
            std::string text = core::error_text(failure);
            bool duplicate = false;
            try {
                std::rethrow_exception(failure);
            } catch (const ApiError& e) {
                duplicate = is_duplicate(e);
                text = e.text();
            } catch (...) {
            }
            if (duplicate) {
                ++run.counters.skipped;
                out = fmt::format("  skipped duplicate: {}\n", file_name);
            } else {
                ++run.counters.errors;
                err = fmt::format("  ERROR {}: {}\n", display(path), text);
            }
        }
    }
    run.finish(index, std::move(out), std::move(err));
    done.send(true);
}

// A file's bytes as the real run's spooling sees them: their SHA-256 (lower-case hex, the
// catalogue's content hash) and count, or why they cannot be read. Blocking.
struct FileContent {
    std::string hash;
    std::uint64_t size = 0;
    std::optional<std::string> failure;
};

FileContent read_content(const std::string& path) {
    FileContent out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        out.failure = fmt::format("Cannot open {}: {}", display(path), std::strerror(errno));
        return out;
    }
    crypto::Hasher hasher(crypto::DigestKind::Sha256);
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            out.failure = fmt::format("Failed to read {}: {}", display(path), std::strerror(errno));
            break;
        }
        if (got == 0) break;
        hasher.update(buffer.data(), static_cast<std::size_t>(got));
        out.size += static_cast<std::uint64_t>(got);
    }
    ::close(fd);
    if (!out.failure) out.hash = crypto::to_hex(hasher.finish());
    return out;
}

void write_err(const std::string& text) {
    if (text.empty()) return;
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// What the real run would do with each file, in its order, with nothing written: the content
// of every file is hashed and looked up as the real run's duplicate check does, so a file
// already in the library (or earlier in this run) is told as a duplicate, and the content of
// a book in the trash as a restore.
runtime::Task<void> dry_run(const core::db::Database& db, std::int64_t library_id, const std::vector<std::string>& files) {
    Counters c;
    std::unordered_map<std::string, std::string> first_with;  // content hash → the run's first file holding it
    for (const auto& path : files) {
        auto job = [&path] { return read_content(path); };
        const FileContent content = co_await runtime::blocking(std::move(job));
        std::string out;
        std::string err;
        if (content.failure) {
            ++c.errors;
            err = fmt::format("  would fail: {}: {}\n", display(path), *content.failure);
        } else if (content.size == 0) {
            ++c.errors;
            err = fmt::format("  would fail: {}: Empty file: {} has no content\n", display(path), display(last_component(path)));
        } else if (const auto earlier = first_with.find(content.hash); earlier != first_with.end()) {
            ++c.skipped;
            out = fmt::format("  would skip duplicate: {} (same content as {})\n", display(path), display(earlier->second));
        } else {
            first_with.emplace(content.hash, path);
            auto finding = ingest::find_known_content(db, content.hash, library_id);
            const auto known = co_await std::move(finding);
            switch (known.kind) {
                case ingest::KnownContent::Kind::New:
                    ++c.imported;
                    out = fmt::format("  would import: {}\n", display(path));
                    break;
                case ingest::KnownContent::Kind::Live:
                    ++c.skipped;
                    out = fmt::format("  would skip duplicate: {} (matches file ID {})\n", display(path), known.file_id);
                    break;
                case ingest::KnownContent::Kind::Deleted:
                    ++c.restored;
                    out = fmt::format("  would restore: {} (book {})\n", display(path), known.book_id);
                    break;
            }
        }
        if (!out.empty()) print(out);
        write_err(err);
    }
    // No warnings counted: a book that no reader can open is found only by reading it, which
    // the real run does; the walk's own warnings are printed above.
    print(fmt::format("\nDry run: {} would be imported, {} restored, {} skipped, {} errors\n", c.imported, c.restored,
                      c.skipped, c.errors));
}

}  // namespace

std::optional<FileKind> book_file_kind(std::string_view file_name) {
    const std::string_view ext = core::models::enums::format_extension(file_name);
    if (ext.empty() || !valid_utf8(ext)) return std::nullopt;
    if (const auto type = core::models::enums::book_type_for_extension(ext)) {
        return FileKind{text::ascii_lower(ext), std::string(type_name(*type))};
    }
    return std::nullopt;
}

bool path_less(const std::string& a, const std::string& b) {
    std::size_t i = 0;
    std::size_t j = 0;
    for (;;) {
        while (i < a.size() && a[i] == '/') ++i;
        while (j < b.size() && b[j] == '/') ++j;
        if (i >= a.size() || j >= b.size()) return i >= a.size() && j < b.size();
        const std::size_t ie = std::min(a.find('/', i), a.size());
        const std::size_t je = std::min(b.find('/', j), b.size());
        const std::string_view ca(a.data() + i, ie - i);
        const std::string_view cb(b.data() + j, je - j);
        if (ca != cb) return ca < cb;
        i = ie;
        j = je;
    }
}

BookFileWalk collect_book_files(const std::string& dir) {
    BookFileWalk walk;
    // Directories by device and inode: each is walked once, by its own path when it has one
    // in the tree (the directory links wait until every real directory is walked), from a
    // list of our own rather than the call stack, however deep the tree.
    std::set<std::pair<dev_t, ino_t>> seen;
    std::vector<std::string> pending;
    std::deque<std::string> linked;
    struct stat root {};
    if (::stat(dir.c_str(), &root) == 0) seen.emplace(root.st_dev, root.st_ino);
    pending.push_back(dir);
    while (!pending.empty() || !linked.empty()) {
        std::string current;
        if (!pending.empty()) {
            current = std::move(pending.back());
            pending.pop_back();
        } else {
            current = std::move(linked.front());
            linked.pop_front();
            struct stat st {};
            if (::stat(current.c_str(), &st) != 0 || !seen.emplace(st.st_dev, st.st_ino).second) {
                walk.skipped.push_back(fmt::format("{}: directory already walked (a link to it)", display(current)));
                continue;
            }
        }
        DIR* handle = ::opendir(current.c_str());
        if (!handle) {
            walk.skipped.push_back(fmt::format("{}: directory cannot be read: {}", display(current), std::strerror(errno)));
            continue;
        }
        // readdir answers NULL both at the end and on a failure, told apart only by errno: a
        // listing cut short would otherwise import part of the directory without a word. What
        // was listed before the failure is left too, so the directory is skipped as a whole.
        std::vector<std::string> names;
        int listing_error = 0;
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(handle);
            if (!entry) {
                listing_error = errno;
                break;
            }
            names.emplace_back(entry->d_name);
        }
        ::closedir(handle);
        if (listing_error != 0) {
            walk.skipped.push_back(
                fmt::format("{}: directory listing failed: {}", display(current), std::strerror(listing_error)));
            continue;
        }
        std::sort(names.begin(), names.end());
        for (const auto& raw : names) {
            const std::string name = display(raw);
            if (name.starts_with(".") || name == "__MACOSX") continue;
            const std::string path = current.ends_with('/') ? current + raw : current + "/" + raw;
            struct stat own {};
            struct stat st {};
            if (::lstat(path.c_str(), &own) != 0) {
                if (book_file_kind(raw)) walk.skipped.push_back(fmt::format("{}: cannot be read: {}", display(path), std::strerror(errno)));
                continue;
            }
            if (::stat(path.c_str(), &st) != 0) {
                // A link whose target is gone or loops (a "../Messy" that is no longer there) is
                // named whatever its name, as every other link the walk does not follow.
                if (S_ISLNK(own.st_mode)) {
                    walk.skipped.push_back(fmt::format("{}: link leads nowhere: {}", display(path), std::strerror(errno)));
                } else if (book_file_kind(raw)) {
                    walk.skipped.push_back(fmt::format("{}: cannot be read: {}", display(path), std::strerror(errno)));
                }
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                if (S_ISLNK(own.st_mode)) linked.push_back(path);
                else if (seen.emplace(st.st_dev, st.st_ino).second) pending.push_back(path);
                continue;
            }
            if (!book_file_kind(raw)) continue;
            if (S_ISREG(st.st_mode)) walk.files.push_back(path);
            else walk.skipped.push_back(fmt::format("{}: not a regular file", display(path)));
        }
    }
    std::stable_sort(walk.files.begin(), walk.files.end(), path_less);
    std::sort(walk.skipped.begin(), walk.skipped.end());
    return walk;
}

void prepare_process() {
    // The image buffers are freed on other threads than the ones that allocated them; with
    // the default one heap per thread the freed pages pile up in dozens of heaps (the limit
    // is fixed when the first threads start, hence before the runtime). One heap keeps the
    // import's peak memory near what is really in use (measured: one heap 150 MiB, two 173,
    // the default about 260 over 200 books, at no cost in time). Each file's pictures and
    // encoder tables (up to a few MiB each) are served from that heap and kept there for the
    // next file instead of being mapped and returned per allocation: fresh pages cost a
    // fault and a clearing each, which was a quarter of the import's time.
    ::mallopt(M_ARENA_MAX, 1);
    ::mallopt(M_MMAP_THRESHOLD, 8 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 16 << 20);
    // For the same reason no trim after each burst of decoding: the threshold above already
    // bounds what the heap keeps.
    runtime::set_trim_after_heavy_work(false);
}

runtime::Task<void> run(const folioark::config::AppConfig& config, const core::db::Database& db, const app::cli::Import& args) {
    // First, as for every command that works on the store: a store that cannot be built fails
    // the run, the dry one included, before anything is listed as importable.
    core::blob::BlobStoreHandle store = co_await open_claimed_store(config, db);
    struct stat st {};
    if (::stat(args.dir.c_str(), &st) != 0) {
        const int error = errno;
        if (error == ENOENT) fail(fmt::format("Directory does not exist: {}\n", args.dir));
        fail(fmt::format("Cannot read the directory {}: {}\n", args.dir, std::strerror(error)));
    }
    if (!S_ISDIR(st.st_mode)) fail(fmt::format("Not a directory: {} is a file; give the folder that holds the books\n", args.dir));

    std::optional<core::repository::library::LibraryRow> library;
    std::optional<std::string> failure;
    try {
        const std::int64_t id = args.library;
        library = co_await db.read([&](core::db::Connection& c) { return core::repository::library::find_by_id(c, id); });
    } catch (const std::exception& e) {
        failure = core::error_text(e);
    }
    if (failure) fail(fmt::format("Failed to load library: {}\n", *failure));
    if (!library) fail(fmt::format("Library {} not found\n", args.library));

    std::vector<core::repository::library_path::LibraryPathRow> paths;
    try {
        const std::int64_t id = args.library;
        paths = co_await db.read([&](core::db::Connection& c) { return core::repository::library_path::find_by_library(c, id); });
    } catch (const std::exception&) {
        // An unreadable path list counts as empty.
    }
    std::int64_t path_id = 0;
    if (args.path_id) {
        const auto it = std::find_if(paths.begin(), paths.end(), [&](const auto& p) { return p.id == *args.path_id; });
        if (it == paths.end()) fail(fmt::format("Library path {} does not belong to library {}\n", *args.path_id, args.library));
        path_id = it->id;
    } else {
        if (paths.empty()) fail(fmt::format("Library {} has no path labels\n", args.library));
        path_id = paths.front().id;
    }

    BookFileWalk walk = collect_book_files(args.dir);
    std::vector<std::string> files = std::move(walk.files);
    std::string skipped;
    for (const auto& line : walk.skipped) skipped += fmt::format("  WARNING {}, skipped\n", line);
    if (!skipped.empty()) {
        std::fflush(stdout);
        std::fwrite(skipped.data(), 1, skipped.size(), stderr);
        std::fflush(stderr);
    }
    print(fmt::format("Found {} book files under {}\n", files.size(), display(args.dir)));
    if (args.dry_run) {
        auto dry = dry_run(db, args.library, files);
        co_await std::move(dry);
        co_return;
    }

    // No broker runs beside a command: nobody could receive a live event.
    auto run = std::make_unique<Run>(ingest::IngestServices{db, std::move(store), {}});
    run->counters.warnings = walk.skipped.size();
    run->cache_root = config.cache_dir();
    // Held for the whole import: a server starting on the same cache leaves its spool files
    // and write-back copies alone.
    core::blob::CacheClaim cache_claim;
    std::optional<std::string> cache_refused;
    try {
        auto claiming = core::blob::claim_cache(run->cache_root, config.cache_dir_is_default(), {});
        cache_claim = co_await std::move(claiming);
    } catch (const core::blob::CacheRefused& e) {
        cache_refused = e.what();
    }
    if (cache_refused) fail(fmt::format("Refusing to import: {}\n", *cache_refused));
    run->library_id = args.library;
    run->path_id = path_id;
    run->files = std::move(files);
    const std::size_t n = run->files.size();
    for (auto* chain : {&run->turns, &run->id_turns, &run->row_turns}) {
        chain->reserve(n + 1);
        for (std::size_t i = 0; i <= n; ++i) chain->push_back(std::make_unique<Signal>());
        chain->front()->release();
    }
    // As many files read at once as pictures may be held at once (see Run::read_turns).
    run->readers = std::max<std::size_t>(1, runtime::image_decode_gate().places());
    run->read_turns.reserve(n + 1);
    for (std::size_t i = 0; i <= n; ++i) run->read_turns.push_back(std::make_unique<Signal>());
    for (std::size_t i = 0; i < std::min(run->readers, n + 1); ++i) run->read_turns[i]->release();
    run->out_text.resize(n);
    run->err_text.resize(n);
    run->finished.assign(n, false);
    // The lossless WebP companions are more than half of a book's CPU: the import writes the
    // JPEGs only and leaves each book's pending mark (written with its rows) to the server's
    // start-up pass, which writes the companions on one core. Until then the covers answer
    // with the JPEG.
    media::cover::defer_webp_variants(true);

    // Two files per CPU in flight: a file spends much of its time waiting for its payload and
    // covers to reach the disk (an fsync each) and for the writer, and the other file on its
    // CPU works meanwhile. Each in-flight file holds its decoded cover (a few megabytes), so
    // more files would only add memory.
    const std::size_t window = std::clamp<std::size_t>(2 * runtime::available_cpus(), 4, 16);
    // The run's own files: the oldest in flight is waited for before one more starts.
    std::deque<runtime::OneshotReceiver<bool>> in_flight;
    const auto oldest_ends = [&in_flight]() -> runtime::Task<void> {
        auto oldest = std::move(in_flight.front());
        in_flight.pop_front();
        try {
            co_await oldest.receive();
        } catch (const runtime::ChannelClosed&) {
            // Ended without a word (its task was torn down): ended all the same.
        }
    };
    for (std::size_t i = 0; i < n; ++i) {
        if (in_flight.size() >= window) co_await oldest_ends();
        auto [done, ended] = runtime::oneshot<bool>();
        in_flight.push_back(std::move(ended));
        auto task = import_one(*run, i, std::move(done));
        auto spawning = runtime::spawn_here(std::move(task), "import file");
        co_await std::move(spawning);
    }
    while (!in_flight.empty()) co_await oldest_ends();

    const Counters c = run->counters;
    print(fmt::format("\nImport complete: {} imported, {} restored, {} skipped, {} errors, {} warnings\n", c.imported,
                      c.restored, c.skipped, c.errors, c.warnings));
    // The companions are left to the server (see above); say so, or their absence looks like a fault.
    if (c.imported > 0) {
        print("WebP covers follow: a running server writes them within a minute, otherwise it does at its next start\n");
    }
    if (c.errors > 0) throw CommandExit{exit_failure};
}

}  // namespace folioark::bin::commands::import
