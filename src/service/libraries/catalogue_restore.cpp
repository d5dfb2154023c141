#include "service/libraries/catalogue_restore.hpp"

#include "core/blob/object_key.hpp"
#include "core/blob/stored_check.hpp"
#include "core/db/database.hpp"
#include "core/error/api_error.hpp"
#include "core/error/error_text.hpp"
#include "core/repository/author.hpp"
#include "core/repository/book.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/kobo_snapshot.hpp"
#include "core/repository/stored_object.hpp"
#include "platform/log/log.hpp"
#include "service/libraries/orphan_collection.hpp"
#include "service/libraries/store_claim.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <ctime>
#include <fstream>
#include <thread>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace folioark::service::libraries {
namespace {

namespace catalogue = core::repository::catalogue;
using catalogue::IdMark;

// The prefixes of the object kinds whose keys carry ids (core/blob/object_key.hpp), each once.
const std::vector<IdBearingPrefix>& id_bearing() {
    static const std::vector<IdBearingPrefix> prefixes = [] {
        std::vector<IdBearingPrefix> out;
        for (const auto& kind : core::blob::object_layouts()) {
            if (kind.id_table.empty()) continue;
            const auto prefix = core::blob::layout_prefix(kind);
            if (std::any_of(out.begin(), out.end(), [&](const IdBearingPrefix& p) { return p.prefix == prefix; })) continue;
            out.push_back({prefix, kind.id_table, kind.second_id_table});
        }
        return out;
    }();
    return prefixes;
}

// The larger of the marks of each table.
void merge(std::map<std::string, std::int64_t>& into, const std::vector<IdMark>& marks) {
    for (const auto& m : marks) {
        auto& v = into[m.table];
        v = std::max(v, m.value);
    }
}

std::vector<IdMark> as_marks(const std::map<std::string, std::int64_t>& merged) {
    std::vector<IdMark> out;
    for (const auto& [table, value] : merged) out.push_back({table, value});
    return out;
}

constexpr std::string_view kRestoreTarget = "folioark::restore";
constexpr const char* kJournalSuffixes[] = {"-wal", "-shm", "-journal"};

void remove_file_and_journal(const std::filesystem::path& file) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    for (const char* suffix : kJournalSuffixes) std::filesystem::remove(file.string() + suffix, ec);
}

// Copies `from` into the new file `to`. Its own loop rather than the library's, whose short copy
// on a full disk reads "Input/output error": the operator is told the disk is full.
std::error_code copy_whole(const std::filesystem::path& from, const std::filesystem::path& to) {
    const auto failed = [] { return std::error_code(errno, std::generic_category()); };
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return failed();
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        const auto ec = failed();
        ::close(in);
        return ec;
    }
    std::error_code ec;
    std::vector<char> buffer(1 << 20);
    while (!ec) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) ec = failed();
        if (got <= 0) break;
        for (ssize_t done = 0; done < got && !ec;) {
            const ssize_t put = ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) ec = failed();
            if (put > 0) done += put;
        }
    }
    ::close(in);
    // Some file systems report a full disk only when the file is closed.
    if (::close(out) != 0 && !ec) ec = failed();
    return ec;
}

std::string copy_failure(const std::filesystem::path& backup, const std::filesystem::path& staged, std::error_code ec) {
    if (ec == std::errc::no_space_on_device || ec.value() == EDQUOT) {
        std::error_code size_ec;
        const auto size = std::filesystem::file_size(backup, size_ec);
        return fmt::format("Cannot copy the backup {}: no space is left on the disk of {} (or in its quota) for a copy "
                           "of it ({} bytes); free some and restore again",
                           backup.string(), staged.parent_path().string(), size_ec ? 0 : size);
    }
    return fmt::format("Cannot copy the backup {}: {}", backup.string(), ec.message());
}

// The process that holds a lock on the catalogue `file` (its own locking bytes, or those of its
// shared-memory index, which every connection in write-ahead mode holds while open), or nothing.
// Such a catalogue is never set aside: SQLite removes a journal by its path when its connection
// closes, and would so take the journal of the catalogue restored in its place.
std::optional<pid_t> holder_of(const std::filesystem::path& file) {
    const auto probe = [](const std::string& path, off_t start, off_t length) -> std::optional<pid_t> {
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = start;
        lock.l_len = length;
        const bool asked = ::fcntl(fd, F_GETLK, &lock) == 0;
        ::close(fd);
        if (!asked || lock.l_type == F_UNLCK) return std::nullopt;
        return lock.l_pid;
    };
    // SQLite's locking bytes: the pending byte at 1 GiB, the reserved byte and the shared range
    // after it; in the index, the eight locks from byte 120 and the one every reader holds.
    if (auto pid = probe(file.string(), 0x40000000, 512)) return pid;
    return probe(file.string() + "-shm", 120, 9);
}

// What a restore takes from the catalogue it replaces, each read on its own: a damaged file
// gives what it can.
struct Replaced {
    std::vector<IdMark> marks;
    std::optional<std::string> id;
    std::optional<std::string> lineage;
    // Nothing when the snapshots could not be read.
    std::optional<std::vector<core::repository::kobo_snapshot::DeviceSnapshot>> devices;
    // What could not be read, each with why; a file that is damaged says so here too.
    std::vector<std::string> unread;
    // Another process held the file locked through the reads' busy wait.
    bool held = false;
};

bool held_by_another(const std::exception& e) {
    const auto* db_error = dynamic_cast<const core::DatabaseError*>(&e);
    // SQLITE_BUSY, SQLITE_LOCKED: every further read would wait out the busy time again.
    return db_error && (db_error->sqlite_code() == 5 || db_error->sqlite_code() == 6);
}

runtime::Task<Replaced> read_replaced(const std::filesystem::path& file) {
    Replaced out;
    std::optional<core::db::Database> replaced;
    try {
        replaced = co_await core::db::Database::connect(file.string(), false);
    } catch (const std::exception& e) {
        out.unread.push_back(fmt::format("the file ({})", e.what()));
        out.held = held_by_another(e);
    }
    if (!replaced) co_return out;
    const auto note = [&out](std::string_view what, const std::exception& e) {
        out.unread.push_back(fmt::format("{} ({})", what, e.what()));
        out.held = out.held || held_by_another(e);
    };
    try {
        out.marks = co_await replaced->read([&out](core::db::Connection& c) { return catalogue::id_marks(c, &out.unread); });
    } catch (const std::exception& e) {
        note("the ids", e);
    }
    if (!out.held) {
        try {
            out.id = co_await replaced->read([](core::db::Connection& c) { return catalogue::catalogue_id(c); });
        } catch (const std::exception& e) {
            note("the catalogue's name", e);
        }
    }
    if (!out.held) {
        try {
            out.lineage = co_await replaced->read([](core::db::Connection& c) { return catalogue::name_from_older_schema(c); });
        } catch (const std::exception& e) {
            note("the record of its migrations", e);
        }
    }
    if (!out.held) {
        try {
            out.devices = co_await replaced->read(
                [](core::db::Connection& c) { return core::repository::kobo_snapshot::device_snapshots(c); });
        } catch (const std::exception& e) {
            note("the devices' snapshots", e);
        }
    }
    if (out.devices) {
        for (const auto& device : *out.devices) {
            if (!device.whole) out.unread.push_back(fmt::format("the books of the device snapshot {}", device.id));
        }
    }
    // Reads that passed do not make the file sound: a damaged page elsewhere is found here.
    if (!out.held) {
        try {
            const auto why = co_await replaced->read([](core::db::Connection& c) { return catalogue::why_no_catalogue(c); });
            if (why) out.unread.push_back(fmt::format("the file ({})", *why));
        } catch (const std::exception& e) {
            note("the file's check", e);
        }
    }
    co_return out;
}

// Flushes a file, or a directory's entries, to the disk; whether it could.
bool sync_to_disk(const std::filesystem::path& path, bool directory) {
    const int fd = ::open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

std::filesystem::path directory_of(const std::filesystem::path& file) {
    return file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
}

// What a kept catalogue's name says of it: `folioark.db.replaced-{time}` for a sound one,
// `folioark.db.unreadable-{time}` for one that could not be read whole.
constexpr std::string_view kReplacedMark = ".replaced-";
constexpr std::string_view kUnreadableMark = ".unreadable-";
// Where a sound catalogue is copied before the whole copy is given its kept name, so that a
// copy cut short is never taken for a kept catalogue; the next restore replaces what a stop
// left there, as it does the backup's copy.
constexpr std::string_view kKeepingSuffix = ".keeping";

// A name beside the catalogue that no file (nor a journal of one) holds yet.
std::string name_beside(const std::filesystem::path& database_path, std::string_view mark) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const auto taken = [](const std::string& base) {
        std::error_code ec;
        if (std::filesystem::exists(base, ec)) return true;
        for (const char* suffix : kJournalSuffixes) {
            if (std::filesystem::exists(base + suffix, ec)) return true;
        }
        return false;
    };
    std::string target = fmt::format("{}{}{}", database_path.string(), mark, stamp);
    for (int n = 2; taken(target); ++n) target = fmt::format("{}{}{}-{}", database_path.string(), mark, stamp, n);
    return target;
}

// For the tests of a stopped restore: FOLIOARK_TEST_RESTORE_HOLD="{step}:{file}" makes the
// restore, on reaching `step`, make "{file}.held" and wait until `file` exists (ten minutes at
// most), so that a test stops it at that step and at no other.
void hold_at(std::string_view step) {
    static const std::optional<std::pair<std::string, std::string>> hold =
        []() -> std::optional<std::pair<std::string, std::string>> {
        const char* set = std::getenv("FOLIOARK_TEST_RESTORE_HOLD");
        const std::string_view text = set ? set : "";
        const auto colon = text.find(':');
        if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
        return std::pair{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
    }();
    if (!hold || hold->first != step) return;
    std::ofstream(hold->second + ".held") << step << '\n';
    for (int waited = 0; waited < 6000; ++waited) {
        std::error_code ec;
        if (std::filesystem::exists(hold->second, ec)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

constexpr std::string_view kMarkName = "restore-unfinished";
constexpr std::string_view kMarkBackup = "backup: ";
constexpr std::string_view kMarkKept = "kept: ";
constexpr std::string_view kMarkSetAside = "set aside: ";

// Writes the mark whole or not at all: under a name of its own, flushed, then named.
void write_mark(const UnfinishedRestore& mark) {
    std::string text =
        "A restore of the catalogue began to change its files and has not ended. While this file is here, the folioark "
        "commands that change the catalogue or collect from its store refuse to run; the next restore that ends "
        "removes it: the same restore again, or that of the kept catalogue named below, which undoes it.\n";
    text += fmt::format("{}{}\n", kMarkBackup, mark.backup.string());
    if (!mark.kept.empty()) text += fmt::format("{}{}\n", kMarkKept, mark.kept.string());
    if (!mark.set_aside.empty()) text += fmt::format("{}{}\n", kMarkSetAside, mark.set_aside.string());
    const std::string partial = mark.mark.string() + ".partial";
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int error = fd < 0 ? errno : 0;
    for (std::size_t done = 0; !error && done < text.size();) {
        const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno != EINTR) error = errno;
        if (put > 0) done += static_cast<std::size_t>(put);
    }
    if (!error && ::fsync(fd) != 0) error = errno;
    if (fd >= 0 && ::close(fd) != 0 && !error) error = errno;
    if (!error && ::rename(partial.c_str(), mark.mark.c_str()) != 0) error = errno;
    if (error) {
        ::unlink(partial.c_str());
        throw RestoreRefused(fmt::format("Cannot write the mark of the restore {}: {}", mark.mark.string(),
                                         std::strerror(error)));
    }
    sync_to_disk(directory_of(mark.mark), true);
}

constexpr std::string_view kKeptNoteName = "restore-kept-copy";
constexpr std::string_view kNoteKept = "kept: ";
constexpr std::string_view kNoteHolds = "holds: ";

struct KeptCopyNote {
    std::filesystem::path kept;
    std::string holds;  // content_digest of the copy
};

std::optional<KeptCopyNote> read_kept_copy_note(const std::filesystem::path& database_path) {
    std::ifstream in(kept_copy_note_path(database_path));
    if (!in) return std::nullopt;
    KeptCopyNote note;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(kNoteKept)) note.kept = line.substr(kNoteKept.size());
        if (line.starts_with(kNoteHolds)) note.holds = line.substr(kNoteHolds.size());
    }
    if (note.kept.empty() || note.holds.empty()) return std::nullopt;
    return note;
}

// Best effort: without the note the next restore copies the catalogue again, as before.
// Whether it was written.
bool write_kept_copy_note(const std::filesystem::path& database_path, const std::filesystem::path& kept) {
    std::optional<std::string> failure;
    try {
        const std::string holds = catalogue::content_digest(kept.string(), true);
        const auto path = kept_copy_note_path(database_path);
        const std::string partial = path.string() + ".partial";
        {
            std::ofstream out(partial, std::ios::trunc);
            out << "A restore kept a copy of the catalogue it was to replace and did not replace it; the next restore "
                   "keeps that copy, while the catalogue holds what the copy holds, rather than copying the catalogue "
                   "again.\n"
                << kNoteKept << kept.string() << "\n"
                << kNoteHolds << holds << "\n";
            out.flush();
            if (!out) throw std::runtime_error(std::strerror(errno));
        }
        std::filesystem::rename(partial, path);
        sync_to_disk(directory_of(path), true);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        log::warn(kRestoreTarget, "Could not note the copy of the catalogue this restore kept",
                  {{"kept", kept.string()}, {"error", *failure}});
    }
    return !failure;
}

void remove_kept_copy_note(const std::filesystem::path& database_path) {
    std::error_code ec;
    std::filesystem::remove(kept_copy_note_path(database_path), ec);
}

// The copy an earlier restore kept of the catalogue and did not replace it with, where the
// catalogue still holds what that copy holds: a retry keeps it rather than copying the
// catalogue once more (and a second copy of the same catalogue at each try).
std::optional<std::filesystem::path> copy_kept_already(const std::filesystem::path& database_path) {
    const auto note = read_kept_copy_note(database_path);
    std::error_code ec;
    if (!note || !std::filesystem::is_regular_file(note->kept, ec)) return std::nullopt;
    std::optional<std::string> holds;
    try {
        holds = catalogue::content_digest(database_path.string());
    } catch (const std::exception& e) {
        log::warn(kRestoreTarget, "Could not compare the catalogue with the copy an earlier restore kept; copying it again",
                  {{"kept", note->kept.string()}, {"error", e.what()}});
    }
    if (holds != note->holds) return std::nullopt;
    return note->kept;
}

void remove_mark(const std::filesystem::path& mark) {
    std::error_code ec;
    std::filesystem::remove(mark, ec);
    if (ec) {
        log::warn(kRestoreTarget, "Could not remove the mark of the restore; remove it by hand",
                  {{"mark", mark.string()}, {"error", ec.message()}});
    }
    sync_to_disk(directory_of(mark), true);
}

// What the store failed, without the summary of a pass on a copy that is thrown away.
RestoreStoreFailed store_failed(std::string_view why) {
    if (const auto summary = why.find("; Orphan GC: "); summary != std::string_view::npos) why = why.substr(0, summary);
    return RestoreStoreFailed(fmt::format("the store did not answer ({})", why));
}

// Copies the sound catalogue, with what its write-ahead log still holds folded into the copy,
// and gives the whole copy a name of its own beside it: one file, a backup itself. The
// catalogue keeps its file, which the restore then overwrites. A copy that cannot be made
// whole refuses the restore: nothing has changed yet.
runtime::Task<std::filesystem::path> keep_copy(const std::filesystem::path& database_path) {
    const std::filesystem::path scratch = database_path.string() + std::string(kKeepingSuffix);
    remove_file_and_journal(scratch);
    const auto refused = [&scratch](std::string_view why) {
        remove_file_and_journal(scratch);
        return RestoreRefused(
            fmt::format("Cannot keep a copy of the catalogue it replaces ({}): {}", scratch.string(), why));
    };
    if (const auto failed = copy_whole(database_path, scratch)) throw refused(failed.message());
    std::error_code ec;
    const std::string wal = database_path.string() + "-wal";
    if (std::filesystem::exists(wal, ec) && std::filesystem::file_size(wal, ec) > 0 && !ec) {
        if (const auto failed = copy_whole(wal, scratch.string() + "-wal")) throw refused(failed.message());
        std::optional<std::string> unfolded;
        try {
            auto folding = core::db::Database::connect(scratch.string(), false);
            auto copy = co_await std::move(folding);
            co_await copy.write([](core::db::Connection& c) { catalogue::checkpoint(c); });
        } catch (const std::exception& e) {
            unfolded = e.what();
        }
        if (unfolded) throw refused(*unfolded);
    }
    for (const char* suffix : kJournalSuffixes) std::filesystem::remove(scratch.string() + suffix, ec);
    if (!sync_to_disk(scratch, false)) throw refused(std::strerror(errno));
    hold_at("keeping");
    const std::filesystem::path target = name_beside(database_path, kReplacedMark);
    std::filesystem::rename(scratch, target, ec);
    if (ec) throw refused(ec.message());
    sync_to_disk(directory_of(target), true);
    co_return target;
}

// Gives a catalogue that cannot be read whole a second name beside it, with its journal (the
// journal first; a link where the file system makes one, else a copy): it keeps its own name
// until the restored catalogue takes it, so that the catalogue is never missing.
std::filesystem::path keep_unreadable(const std::filesystem::path& database_path) {
    const std::string target = name_beside(database_path, kUnreadableMark);
    std::vector<std::pair<std::string, std::string>> files;
    for (const char* suffix : kJournalSuffixes) files.emplace_back(database_path.string() + suffix, target + suffix);
    files.emplace_back(database_path.string(), target);
    std::vector<std::string> made;
    for (const auto& [from, to] : files) {
        std::error_code ec;
        if (!std::filesystem::exists(from, ec)) continue;
        std::error_code failed;
        if (::link(from.c_str(), to.c_str()) != 0) failed = copy_whole(from, to);
        if (failed) {
            for (const auto& file : made) std::filesystem::remove(file, ec);
            std::filesystem::remove(to, ec);
            throw RestoreRefused(
                fmt::format("Cannot set the catalogue it replaces aside as {}: {}", target, failed.message()));
        }
        made.push_back(to);
    }
    sync_to_disk(directory_of(target), true);
    return target;
}

// Gives the restored copy the catalogue's name in one rename, once the journal of the file it
// replaces (kept under the set-aside name, where there is one) is gone: a journal left under
// the name would be replayed into the restored catalogue.
void put_in_place(const std::filesystem::path& staged, const std::filesystem::path& database_path) {
    std::error_code ec;
    for (const char* suffix : kJournalSuffixes) std::filesystem::remove(staged.string() + suffix, ec);
    for (const char* suffix : kJournalSuffixes) {
        std::filesystem::remove(database_path.string() + suffix, ec);
        if (ec) throw std::runtime_error(fmt::format("Cannot remove {}{}: {}", database_path.string(), suffix, ec.message()));
    }
    std::filesystem::rename(staged, database_path, ec);
    if (ec) throw std::runtime_error(fmt::format("Cannot rename {} to {}: {}", staged.string(), database_path.string(), ec.message()));
    sync_to_disk(directory_of(database_path), true);
}

// The names of the objects a catalogue records: each record's, with the key it serves, and,
// where an older version left no record, the names its rows imply (a book's pictures while it
// records a cover, an author's photo, the sidecars of its files), served under the name itself.
std::unordered_map<std::string, std::string> recorded_names(core::db::Connection& c) {
    using core::blob::ObjectKind;
    using core::blob::layout_key;
    std::unordered_map<std::string, std::string> names;
    for (auto& [name, key] : core::repository::stored_object::list_served(c)) names.emplace(std::move(name), std::move(key));
    const auto implied = [&names](ObjectKind kind, const std::string& owner, std::string_view second) {
        auto name = layout_key(kind, owner, second);
        names.try_emplace(name, name);
    };
    for (const auto& book : core::repository::book::list_picture_marks(c)) {
        const auto owner = std::to_string(book.id);
        for (const std::string_view form : {"jpg", "webp"}) {
            if (book.book_cover) {
                implied(ObjectKind::Cover, owner, form);
                implied(ObjectKind::Thumbnail, owner, form);
            }
            if (book.audiobook_cover) {
                implied(ObjectKind::AudiobookCover, owner, form);
                implied(ObjectKind::AudiobookThumbnail, owner, form);
            }
        }
    }
    for (const std::int64_t author : core::repository::author::list_ids(c)) {
        for (const std::string_view form : {"jpg", "webp"}) {
            implied(ObjectKind::AuthorPhoto, std::to_string(author), form);
            implied(ObjectKind::AuthorThumbnail, std::to_string(author), form);
        }
    }
    for (const auto& file : core::repository::book_file::list_stored_file_refs(c)) {
        const auto file_id = std::to_string(file.id);
        implied(ObjectKind::Sidecar, std::to_string(file.book_id), file_id);
        implied(ObjectKind::SidecarCover, std::to_string(file.book_id), file_id);
    }
    return names;
}

// The book whose cover (its own, or its audiobook form's) `name` is, for its row's cover hash
// to follow the version recorded.
std::optional<std::pair<std::int64_t, bool>> cover_of(std::string_view name) {
    using core::blob::ObjectKind;
    const auto slash = name.rfind('/');
    const auto book = book_id_from_cover_file_name(name.substr(slash == std::string_view::npos ? 0 : slash + 1));
    if (!book) return std::nullopt;
    const auto owner = std::to_string(*book);
    if (name == core::blob::layout_key(ObjectKind::Cover, owner, "jpg")) return std::pair{*book, false};
    if (name == core::blob::layout_key(ObjectKind::AudiobookCover, owner, "jpg")) return std::pair{*book, true};
    return std::nullopt;
}

// The first part of each versioned layout's key ("covers/"), the prefixes a restore looks in.
std::vector<std::string> versioned_prefixes() {
    std::vector<std::string> out;
    for (const auto& layout : core::blob::object_layouts()) {
        if (!layout.versioned) continue;
        std::string prefix(layout.layout.substr(0, layout.layout.find('/') + 1));
        if (std::find(out.begin(), out.end(), prefix) == out.end()) out.push_back(std::move(prefix));
    }
    return out;
}

struct KeptVersions {
    std::unordered_set<std::string> names;
    std::uint64_t recorded = 0;
};

// Each row's payload under its name (its first key, without a version): the row's file id and
// the key it names.
struct PayloadRow {
    std::int64_t file_id = 0;
    std::string key;
};
std::unordered_map<std::string, PayloadRow> payload_rows(core::db::Connection& c) {
    std::unordered_map<std::string, PayloadRow> out;
    for (const auto& file : core::repository::book_file::list_stored_file_refs(c)) {
        std::string key = core::blob::payload_key_of(file);
        auto name = core::blob::name_of_key(key);
        out.emplace(std::move(name), PayloadRow{file.id, std::move(key)});
    }
    return out;
}

// Records `record` as what the payload's row serves, in place of `gone`: its key, size, tag,
// hash and KOReader document id together, as a write-back records its version.
void record_payload_version(core::db::Connection& c, std::int64_t file_id, const core::blob::StoredRecord& record,
                            const std::string& partial_md5, const std::string& gone) {
    namespace files = core::repository::book_file;
    files::set_object_key(c, file_id, record.key);
    core::repository::stored_object::replace_served(c, gone, record.key);
    files::set_current_hash(c, file_id, record.sha256);
    files::set_partial_md5(c, file_id, partial_md5);
    files::set_object_etag(c, file_id, record.e_tag ? std::optional<std::string_view>(*record.e_tag) : std::nullopt,
                           static_cast<std::int64_t>(record.size));
}

// Keeps every object of a name the restored catalogue records, a payload's among them: where the
// version it records is gone (collected after a change the backup predates), the newest stored
// version of the name is read back, recorded and served in its place (a cover's hash on its book
// follows it; a payload's row takes its key, size, tag, hash and document id); the
// versions no record serves are retired from now, for the orphan collection to take once their
// window has passed. A listing that fails throws before anything is recorded.
// `icons_by_name`: the catalogue comes from a build that recorded no icon, whose every icon is
// the one stored under its name. A writer may run beside it (a start's mending): a record or row
// is switched only while it still names the version found gone.
runtime::Task<KeptVersions> keep_recorded_versions(const core::db::Database& db, const core::blob::BlobStore& store,
                                                   bool icons_by_name) {
    auto names = co_await db.read([](core::db::Connection& c) { return recorded_names(c); });
    // The payloads are recorded in their rows, under the key each row names.
    const auto payloads = co_await db.read([](core::db::Connection& c) { return payload_rows(c); });
    for (const auto& [name, row] : payloads) names.emplace(name, row.key);
    // An older build's catalogue names no icon object at all, and a font only by its row: the
    // versions of such a name a later build wrote stay that name's (a user's deletion removed
    // them all at once), served in the newest where the catalogue has no record of it. A
    // catalogue that records icons names each of its own: an icon made after it is not its.
    const auto fonts = co_await db.read([](core::db::Connection& c) {
        return c.fetch_all<std::int64_t>("SELECT id FROM custom_font");
    });
    const std::unordered_set<std::int64_t> font_ids(fonts.begin(), fonts.end());
    // An icon stored under its name itself was written by a build that recorded none; one of
    // which only versions are stored was made by a build that records icons, and is the
    // catalogue's only where it records it.
    std::unordered_set<std::string> icons_in_place;
    if (!icons_by_name) {
        core::blob::ObjectListing listing =
            store.list_prefix(std::string(core::blob::layout_prefix(core::blob::object_layout(core::blob::ObjectKind::Icon))));
        while (auto item = co_await listing.next()) {
            if (!core::blob::name_of_version_key(item->location)) icons_in_place.insert(item->location);
        }
    }
    const auto named_by_its_owner = [&font_ids, &icons_in_place, icons_by_name](const std::string& name) {
        const auto* kind = core::blob::layout_of_key(name);
        if (!kind) return false;
        if (kind->kind == core::blob::ObjectKind::Icon) return icons_by_name || icons_in_place.contains(name);
        if (kind->kind != core::blob::ObjectKind::Font) return false;
        const auto head = core::blob::layout_prefix(*kind).size();
        const auto id = name.substr(head, name.find('.', head) - head);
        std::int64_t value = 0;
        const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
        return ec == std::errc() && end == id.data() + id.size() && font_ids.contains(value);
    };
    std::unordered_set<std::string> present;
    std::unordered_map<std::string, core::blob::ObjectMetadata> newest;
    std::vector<std::pair<std::string, std::string>> stored;  // (name, key) of what the listings held
    for (const auto& prefix : versioned_prefixes()) {
        core::blob::ObjectListing listing = store.list_prefix(prefix);
        while (auto item = co_await listing.next()) {
            const std::string& key = item->location;
            auto name = core::blob::name_of_key(key);
            auto found = names.find(name);
            if (found == names.end()) {
                if (!named_by_its_owner(name)) continue;
                found = names.emplace(name, name).first;
            }
            stored.emplace_back(name, key);
            if (found->second == key) {
                present.insert(key);
                continue;
            }
            if (!core::blob::name_of_version_key(key)) continue;
            auto& best = newest[name];
            if (best.location.empty() || std::tie(item->last_modified, key) > std::tie(best.last_modified, best.location)) {
                best = std::move(*item);
            }
        }
    }

    KeptVersions kept;
    std::unordered_map<std::string, std::string> serving;  // name -> key, after the mending
    for (const auto& [name, key] : names) {
        kept.names.insert(name);
        serving.emplace(name, key);
        if (present.contains(key)) continue;
        const auto candidate = newest.find(name);
        if (candidate == newest.end()) continue;
        auto reading = core::blob::read_back_stored(store, candidate->second.location, candidate->second);
        const auto read = co_await std::move(reading);
        // Not the object its listing showed (changed meanwhile): left as it is.
        if (!read) continue;
        // Which form it was made from is not known: a derived form is made again from its source.
        const core::blob::StoredRecord record{candidate->second.location, candidate->second.size, read->sha256,
                                              candidate->second.e_tag, std::nullopt};
        const std::string gone = key;
        const auto payload = payloads.find(name);
        const bool switched = co_await db.transaction([&](core::db::Connection& c) {
            // Left to a writer that recorded another version meanwhile.
            if (payload != payloads.end()) {
                const auto row = core::repository::book_file::find_by_id(c, payload->second.file_id);
                if (!row || (row->object_key ? *row->object_key : payload->second.key) != gone) return false;
            } else if (const auto record = core::repository::stored_object::find(c, name)) {
                if (record->key != gone) return false;
            }
            if (payload != payloads.end()) {
                record_payload_version(c, payload->second.file_id, record, read->partial_md5, gone);
            } else {
                core::repository::stored_object::put(c, record);
            }
            // What the record served is gone from the store: nothing is left of it to collect.
            core::repository::stored_object::forget_retired(c, {gone});
            if (const auto cover = cover_of(name)) {
                core::repository::book::set_cover_hash(c, cover->first, cover->second, record.sha256);
            }
            return true;
        });
        if (!switched) continue;
        log::warn(kRestoreTarget, "The version the restored catalogue records is gone; recorded the newest one stored",
                  {{"name", name}, {"gone", gone}, {"recorded", record.key}});
        serving[name] = record.key;
        ++kept.recorded;
    }
    std::vector<std::string> unserved;
    for (const auto& [name, key] : stored) {
        if (serving[name] != key) unserved.push_back(key);
    }
    if (!unserved.empty()) {
        co_await db.write([&unserved](core::db::Connection& c) { core::repository::stored_object::retire_unserved(c, unserved); });
    }
    co_return kept;
}

}  // namespace

std::span<const IdBearingPrefix> id_bearing_prefixes() { return id_bearing(); }

std::filesystem::path kept_copy_note_path(const std::filesystem::path& database_path) {
    return directory_of(database_path) / std::string(kKeptNoteName);
}

std::filesystem::path restore_mark_path(const std::filesystem::path& database_path) {
    return directory_of(database_path) / std::string(kMarkName);
}

std::optional<UnfinishedRestore> unfinished_restore(const std::filesystem::path& database_path) {
    const auto path = restore_mark_path(database_path);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec) return std::nullopt;
    UnfinishedRestore mark{path, {}, {}, {}};
    std::ifstream in(path);
    std::string line;
    // A mark is a few short lines; one that is not is still a mark, saying less.
    for (int lines = 0; lines < 16 && std::getline(in, line); ++lines) {
        if (line.starts_with(kMarkBackup)) mark.backup = line.substr(kMarkBackup.size());
        if (line.starts_with(kMarkKept)) mark.kept = line.substr(kMarkKept.size());
        if (line.starts_with(kMarkSetAside)) mark.set_aside = line.substr(kMarkSetAside.size());
    }
    return mark;
}

runtime::Task<std::uint64_t> mend_recorded_versions(const core::db::Database& db, const core::blob::BlobStore& store) {
    auto keeping = keep_recorded_versions(db, store, false);
    co_return (co_await std::move(keeping)).recorded;
}

std::vector<IdMark> ids_in_key(std::string_view key) {
    for (const auto& p : id_bearing()) {
        if (!key.starts_with(p.prefix)) continue;
        if (!p.second_table.empty()) {
            const auto* kind = core::blob::layout_of_key(key);
            const auto pair = kind && kind->named_by == core::blob::NamedBy::FileRow ? core::blob::parse_object_key(key)
                                                                                      : parse_sidecar_key(key);
            if (!pair) return {};
            return {{std::string(p.table), pair->first}, {std::string(p.second_table), pair->second}};
        }
        const auto id = book_id_from_cover_file_name(key.substr(p.prefix.size()));
        if (!id) return {};
        return {{std::string(p.table), *id}};
    }
    return {};
}

runtime::Task<std::vector<IdMark>> store_id_marks(const core::blob::BlobStore& store) {
    auto listing = store_ids(store);
    co_return (co_await std::move(listing)).marks;
}

runtime::Task<StoreIds> store_ids(const core::blob::BlobStore& store) {
    std::map<std::string, std::int64_t> merged;
    std::set<std::int64_t> books;
    for (const auto& p : id_bearing()) {
        core::blob::ObjectListing listing = store.list_prefix(std::string(p.prefix));
        while (auto item = co_await listing.next()) {
            const auto marks = ids_in_key(item->location);
            merge(merged, marks);
            for (const auto& m : marks) {
                if (m.table == "book") books.insert(m.value);
            }
        }
    }
    co_return StoreIds{as_marks(merged), std::vector<std::int64_t>(books.begin(), books.end())};
}

runtime::Task<RestoreReport> restore_catalogue(std::filesystem::path database_path, std::filesystem::path backup,
                                               const core::blob::BlobStore& store, std::chrono::seconds retention) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(backup, ec)) throw RestoreRefused(fmt::format("No backup file at {}", backup.string()));
    if (std::filesystem::exists(database_path, ec) && std::filesystem::equivalent(backup, database_path, ec)) {
        throw RestoreRefused(fmt::format("{} is the catalogue itself, not a backup of it", backup.string()));
    }
    if (const auto pid = holder_of(database_path)) {
        throw RestoreRefused(fmt::format("the catalogue {} is open in another process (pid {}): stop it, then restore "
                                         "again",
                                         database_path.string(), *pid));
    }
    // The backup is only read: its copy beside the catalogue is brought up to date and made
    // ready there, and only a copy that is wholly ready replaces the catalogue's content.
    const std::filesystem::path staged = database_path.string() + ".restoring";
    // Set up before the copy: a copy cut short (a full disk) leaves no part of it behind.
    struct Cleanup {
        std::filesystem::path file;
        ~Cleanup() { remove_file_and_journal(file); }
    } cleanup{staged};
    remove_file_and_journal(staged);
    if (const auto copied = copy_whole(backup, staged)) throw RestoreRefused(copy_failure(backup, staged, copied));

    RestoreReport report;
    report.earlier = unfinished_restore(database_path);
    std::optional<std::string> backup_id;
    std::optional<std::string> derived_id;
    std::optional<std::string> claimed;
    const bool replacing = std::filesystem::exists(database_path, ec);
    bool backup_records_icons = false;
    Replaced replaced;
    {
        std::optional<core::db::Database> copy;
        std::optional<std::string> unusable;
        std::optional<std::string> full;
        try {
            copy = co_await core::db::Database::connect(staged.string(), false);
            auto [why_not, id] = co_await copy->read(
                [](core::db::Connection& c) { return std::pair{catalogue::why_no_catalogue(c), catalogue::catalogue_id(c)}; });
            unusable = std::move(why_not);
            backup_id = std::move(id);
            // A catalogue from before stored objects were recorded names no icon.
            backup_records_icons = co_await copy->read([](core::db::Connection& c) {
                return c.fetch_one<std::int64_t>(
                           "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'stored_object'") != 0;
            });
            if (!unusable) {
                // A backup of an older version is given here the name its schema's history
                // derives, the one its catalogue was given when it was first upgraded.
                co_await copy->run_migrations();
                derived_id = co_await copy->read([](core::db::Connection& c) { return catalogue::catalogue_id(c); });
            }
        } catch (const core::DatabaseError& e) {
            // A disk that fills while the copy is brought up to date says nothing of the backup.
            if (e.is_full()) {
                full = fmt::format("no space is left on the disk of {} (or in its quota) to bring the backup's copy up "
                                   "to date ({}); free some and restore again",
                                   staged.parent_path().string(), e.what());
            }
            unusable = e.what();
        } catch (const std::exception& e) {
            unusable = e.what();
        }
        if (full) throw RestoreRefused(*full);
        if (unusable) throw RestoreRefused(fmt::format("{} is no catalogue backup: {}", backup.string(), *unusable));

        // What the catalogue being replaced and the store gave out: the restored sequences
        // start above all of it. The replaced catalogue is read where it can be: it may be the
        // damaged one the restore is for. What the devices were last given comes from it too: a
        // book synced after the backup is removed from them.
        std::map<std::string, std::int64_t> merged;
        if (replacing) {
            replaced = co_await read_replaced(database_path);
            if (replaced.held) {
                throw RestoreRefused(fmt::format("the catalogue {} is held by another process: stop it, then restore again",
                                                 database_path.string()));
            }
        }
        merge(merged, replaced.marks);
        const std::optional<std::string>& replaced_id = replaced.id;
        const std::optional<std::string>& replaced_lineage = replaced.lineage;
        StoreIds listed;
        std::optional<std::string> unanswered;
        try {
            listed = co_await store_ids(store);
            claimed = co_await read_store_claim(store);
        } catch (const core::ApiError& e) {
            unanswered = e.text();
        }
        if (unanswered) throw store_failed(*unanswered);
        merge(merged, listed.marks);

        // The restored catalogue is the same catalogue: it keeps its own name. A backup made
        // before catalogues had one has the name its schema's history derives; and where the
        // catalogue it replaces was upgraded from that same older catalogue (by a version that
        // gave upgraded catalogues a random name), it takes that one.
        std::optional<std::string> name = backup_id ? backup_id : derived_id;
        if (!backup_id && replaced_id && name != replaced_id) {
            const auto lineage = co_await copy->read([](core::db::Connection& c) { return catalogue::name_from_older_schema(c); });
            if (replaced_lineage == lineage) name = replaced_id;
        }
        if (claimed && name && *claimed != *name) {
            const std::string which =
                backup_id ? fmt::format("The backup is of catalogue {}", *name)
                          : fmt::format("The backup was made by an older version and carries no catalogue name; it is "
                                        "not the catalogue this store belongs to (by its history it is catalogue {})",
                                        *name);
            throw RestoreRefused(fmt::format(
                "{}, and the store belongs to catalogue {}: restoring it here would give this store two catalogues. "
                "Restore a backup of catalogue {}, or configure the store of the backup's catalogue",
                which, *claimed, *claimed));
        }
        const auto marks = as_marks(merged);
        const bool adopt_name = name && name != derived_id;
        namespace snapshots = core::repository::kobo_snapshot;
        auto prepared = co_await copy->transaction([&](core::db::Connection& c) {
            if (adopt_name) catalogue::set_catalogue_id(c, *name);
            // Where the replaced catalogue cannot say what a device holds, the store tells which
            // books were added after the backup: each is announced removed.
            if (replaced.devices) {
                snapshots::carry_device_snapshots(c, *replaced.devices);
                for (const auto& device : *replaced.devices) {
                    if (!device.whole) snapshots::announce_missing_books(c, device.id, listed.books);
                }
            } else {
                snapshots::announce_missing_books(c, std::nullopt, listed.books);
            }
            // A device whose snapshot neither catalogue holds (the replaced one is missing, or
            // had dropped it) names one this catalogue never had: it is told by the announcement.
            snapshots::announce_restore_removals(c, listed.books);
            return std::pair{catalogue::raise_sequences(c, marks), *catalogue::catalogue_id(c)};
        });
        for (const auto& mark : prepared.first) report.raised.push_back(fmt::format("{} {}", mark.table, mark.value));
        report.catalogue_id = std::move(prepared.second);
        // The store's part, on the copy, before it is the catalogue: the store is claimed where
        // no catalogue claimed it, what the copy names is kept (in the newest version stored
        // where the one it records is gone), and every object of a name it does not record
        // (those of the books added after the backup among them) is retired from now, never
        // deleted: the catalogue it replaces, kept beside it, or a newer backup restored next
        // names them. The retirements are in the copy when it becomes the catalogue, so that no
        // stop leaves a catalogue a collection would take them by. No server and no other
        // command runs on the catalogue now (the caller holds it), so no upload can be running:
        // the incomplete ones are aborted without a grace.
        hold_at("store");
        try {
            if (!claimed) {
                const auto standing = co_await claim_unclaimed_store(store, report.catalogue_id);
                if (standing != report.catalogue_id) {
                    unanswered = fmt::format("another catalogue ({}) claimed the store at the same time", standing);
                }
            }
            if (!unanswered) {
                const auto kept = co_await keep_recorded_versions(*copy, store, !backup_records_icons);
                report.versions_recorded = kept.recorded;
                runtime::CancellationToken never;
                report.collected = co_await collect_orphan_objects(*copy, store, never, false, std::chrono::seconds(0),
                                                                   retention, &kept.names, true);
            }
        } catch (const core::ApiError& e) {
            unanswered = e.text();
        }
        if (unanswered) throw store_failed(*unanswered);
        // Every change is in the file before the catalogue takes its pages.
        co_await copy->write([](core::db::Connection& c) { catalogue::checkpoint(c); });
    }

    // The catalogue being replaced is kept beside it, sound or not, and never removed by a
    // restore: a restore of the wrong backup is undone by restoring this one.
    UnfinishedRestore mark{restore_mark_path(database_path), std::filesystem::absolute(backup, ec), {}, {}};
    // The sound catalogue's copy this restore keeps (made now or by an earlier try).
    std::optional<std::filesystem::path> own_copy;
    if (replacing && !replaced.unread.empty()) {
        const auto aside = keep_unreadable(database_path);
        report.set_aside = SetAside{aside, fmt::format("{}", fmt::join(replaced.unread, "; "))};
        mark.set_aside = aside;
        log::warn(kRestoreTarget, "The catalogue being replaced could not be read whole; set aside beside it",
                  {{"catalogue", database_path.string()}, {"set_aside", aside.string()}, {"unread", report.set_aside->unread}});
    } else if (replacing) {
        std::filesystem::path kept;
        if (auto earlier_copy = copy_kept_already(database_path)) {
            kept = std::move(*earlier_copy);
            log::info(kRestoreTarget, "The catalogue being replaced is kept beside it already, by an earlier restore",
                      {{"catalogue", database_path.string()}, {"kept", kept.string()}});
        } else {
            auto keeping = keep_copy(database_path);
            kept = co_await std::move(keeping);
            log::info(kRestoreTarget, "The catalogue being replaced is kept beside it",
                      {{"catalogue", database_path.string()}, {"kept", kept.string()}});
        }
        report.set_aside = SetAside{kept, std::string()};
        mark.kept = kept;
        own_copy = kept;
    }
    // From here until the mark is removed, every command but a restore refuses the catalogue.
    // The way back the mark gives is to the catalogue from before the first restore that did
    // not end.
    if (report.earlier && !report.earlier->kept.empty()) mark.kept = report.earlier->kept;
    if (report.earlier && !report.earlier->set_aside.empty()) mark.set_aside = report.earlier->set_aside;
    try {
        write_mark(mark);
    } catch (const RestoreRefused& e) {
        // Nothing is replaced, but the copy is kept: said, and noted for the next try.
        if (!own_copy) throw;
        const bool noted = write_kept_copy_note(database_path, *own_copy);
        throw RestoreNotReplaced(e.what(), *own_copy, false, noted);
    }
    hold_at("marked");
    std::exception_ptr unreplaced;
    try {
        if (!replacing || !replaced.unread.empty()) {
            put_in_place(staged, database_path);
        } else {
            const std::string source = staged.string();
            auto opening = core::db::Database::connect(database_path.string());
            auto opened = co_await std::move(opening);
            co_await opened.write([&source](core::db::Connection& c) { catalogue::replace_contents(c, source); });
            // On the disk before the mark goes: the journal is flushed at its checkpoints only.
            co_await opened.write([](core::db::Connection& c) { catalogue::checkpoint(c); });
        }
    } catch (...) {
        unreplaced = std::current_exception();
    }
    if (unreplaced) {
        // The catalogue is as it was (the copy takes its place in one step, or not at all), and
        // so is the mark of an earlier restore that had not ended; the kept copy stays, noted for
        // the next try.
        if (report.earlier) {
            write_mark(*report.earlier);
        } else {
            remove_mark(mark.mark);
        }
        if (!own_copy) std::rethrow_exception(unreplaced);
        const bool noted = write_kept_copy_note(database_path, *own_copy);
        bool full = false;
        try {
            std::rethrow_exception(unreplaced);
        } catch (const core::DatabaseError& e) {
            full = e.is_full();
        } catch (const core::ApiError& e) {
            full = e.is_no_space();
        } catch (...) {
        }
        throw RestoreNotReplaced(core::error_text(unreplaced), *own_copy, full, noted);
    }
    hold_at("replaced");
    remove_mark(mark.mark);
    remove_kept_copy_note(database_path);
    co_return report;
}

}  // namespace folioark::service::libraries
