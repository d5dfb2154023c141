/*
 * Builds a ZIP archive at a new path from bytes in memory, files on disk and entries copied out of
 * another archive. Adding registers a source with libzip; the contents are pulled, compressed and
 * written inside finish(), so added files and source archives have to stay in place until then.
 * One budget of uncompressed bytes covers all three kinds: bytes and files are charged when added,
 * copied entries as they are read. A rewriter destroyed without a successful finish() discards the
 * pending archive.
 */
#include "media/writer/zip_rewrite.hpp"

#include "media/zip/zip_archive.hpp"
#include "platform/runtime/file_work.hpp"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>

namespace folioark::media::writer {

using processor::MediaError;

zip::ZipArchive open_source_archive(const std::string& path, std::string_view kind) {
    {
        // Opening the file once beforehand separates the two kinds of failure: a file that cannot
        // be opened is an Io error with the system's reason, while one that opens but is no
        // archive is a Parse error naming `kind`.
        std::ifstream probe(path, std::ios::binary);
        if (!probe) throw MediaError::io("Failed to open " + path + ": " + std::strerror(errno));
    }
    try {
        return zip::ZipArchive::open(path);
    } catch (const zip::ZipError& e) {
        throw MediaError::parse("Invalid " + std::string(kind) + "/ZIP: " + e.what());
    }
}

// Sixteen times the archive's size, but at least 512 MiB. The floor decides below 32 MiB: 10 MiB
// would give 160 MiB and gets 512, while 100 MiB gets 1600. A size whose product would overflow
// gets the largest value instead of a wrapped, small one.
std::uint64_t uncompressed_budget_for(std::uint64_t archive_size) {
    constexpr std::uint64_t floor = 512ull * 1024 * 1024;
    constexpr std::uint64_t factor = 16;
    if (archive_size > UINT64_MAX / factor) return UINT64_MAX;
    return std::max(floor, archive_size * factor);
}

struct ZipRewriter::Impl {
    zip_t* archive = nullptr;
    std::uint64_t budget = 0;
    // Never exceeds `budget`: each charge is first compared with budget - used, which therefore
    // cannot wrap, whereas used + size could.
    std::uint64_t used = 0;
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
    // Contents handed to libzip by pointer; they must live until the archive is closed.
    std::deque<std::string> buffers;
    // The first failure of a streamed entry, reported in place of libzip's own text.
    std::optional<MediaError> stream_failure;
    // The copy stopped because the file work it runs in is no longer wanted.
    bool stopped = false;

    std::string archive_error() const { return zip_error_strerror(zip_get_error(archive)); }

    // Adds an entry whose content comes from `source` (taken over; null when libzip could not
    // make it).
    void add(const std::string& name, zip_source_t* source, EntryCompression compression) {
        if (!source) throw MediaError::parse("ZIP write error: " + archive_error());
        const zip_int64_t index = zip_file_add(archive, name.c_str(), source, 0);
        if (index < 0) {
            // libzip takes over the source only when the add succeeds, so on failure it must be
            // freed here.
            zip_source_free(source);
            throw MediaError::parse("ZIP write error: " + archive_error());
        }
        stamp(index, compression);
    }

    // Sets the method and the rewriter's one shared timestamp, so entries do not carry over the
    // times they had in a source archive.
    void stamp(zip_int64_t index, EntryCompression compression) {
        const auto idx = static_cast<zip_uint64_t>(index);
        const zip_int32_t method = compression == EntryCompression::Stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
        if (zip_set_file_compression(archive, idx, method, 0) != 0 ||
            zip_file_set_dostime(archive, idx, dos_time, dos_date, 0) != 0) {
            throw MediaError::parse("ZIP write error: " + archive_error());
        }
    }
};

namespace {

// One copied entry as libzip pulls it: opened when libzip starts on it, closed when it is done.
struct StreamedEntry {
    // Points into the rewriter's heap-allocated state, which must outlive the archive because the
    // callback reports its failures and byte counts there.
    ZipRewriter::Impl* owner;
    const zip::ZipArchive* source;
    std::size_t index;
    std::string name;
    std::unique_ptr<zip::EntryStream> stream;
    zip_error_t error;
};

// Keeps the first failure only, since later ones may just follow from it. The libzip error set
// beside it makes zip_close fail, and finish() then throws the recorded one.
void record_failure(StreamedEntry& entry, MediaError failure) {
    if (!entry.owner->stream_failure) entry.owner->stream_failure = std::move(failure);
    zip_error_set(&entry.error, ZIP_ER_READ, 0);
}

zip_int64_t streamed_entry_callback(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* entry = static_cast<StreamedEntry*>(userdata);
    // No exception may cross libzip's C frames: every failure becomes -1 and a recorded error.
    try {
        switch (command) {
        case ZIP_SOURCE_OPEN:
            entry->stream = entry->source->open_entry(entry->index);
            return 0;
        case ZIP_SOURCE_READ: {
            if (!entry->stream) {
                zip_error_set(&entry->error, ZIP_ER_INTERNAL, 0);
                return -1;
            }
            // The copy counts against no work budget, so it asks for itself whether it is
            // still wanted, once per MiB.
            if (runtime::file_work_stopped()) {
                // A stop is flagged apart from failures so that finish() can report it as a stop
                // and not as a broken archive.
                entry->owner->stopped = true;
                zip_error_set(&entry->error, ZIP_ER_CANCELLED, 0);
                return -1;
            }
            // libzip may ask for any length; at most 1 MiB is served per call. A shorter read is
            // fine, and 0 tells libzip that the entry has ended.
            const std::size_t want = static_cast<std::size_t>(std::min<zip_uint64_t>(length, 1u << 20));
            const std::size_t got = entry->stream->read({static_cast<std::uint8_t*>(data), want});
            auto& owner = *entry->owner;
            // Checked against the bytes really unpacked, before they are counted or handed on, so
            // an entry that expands further than it declares is stopped at the first chunk over
            // the budget.
            if (got > owner.budget - owner.used) {
                record_failure(*entry, MediaError::io("Archive expands beyond " + std::to_string(owner.budget) +
                                                      " bytes while copying '" + entry->name + "'"));
                return -1;
            }
            owner.used += got;
            return static_cast<zip_int64_t>(got);
        }
        case ZIP_SOURCE_CLOSE:
            entry->stream.reset();
            return 0;
        case ZIP_SOURCE_STAT: {
            if (length < sizeof(zip_stat_t)) {
                zip_error_set(&entry->error, ZIP_ER_INVAL, 0);
                return -1;
            }
            // The size is not known before the content has been read: a declared size is
            // outside input and may lie.
            zip_stat_init(static_cast<zip_stat_t*>(data));
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&entry->error, data, length);
        case ZIP_SOURCE_FREE:
            // The last command libzip sends for a source. The entry was allocated in add_copy and
            // is deleted here, so nothing may touch it afterwards.
            zip_error_fini(&entry->error);
            delete entry;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            // The list ends with -1; without that end mark the call would read past its arguments.
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            zip_error_set(&entry->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    } catch (const std::exception& e) {
        record_failure(*entry, MediaError::io("Failed to copy entry '" + entry->name + "': " + e.what()));
        return -1;
    } catch (...) {
        record_failure(*entry, MediaError::io("Failed to copy entry '" + entry->name + "'"));
        return -1;
    }
}

// For a failed zip_open there is no archive to ask for its error, only the code, so a temporary
// error object is built to get the text.
std::string open_error_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

}  // namespace

ZipRewriter::ZipRewriter(const std::string& output_path, std::uint64_t uncompressed_budget)
    : impl_(std::make_unique<Impl>()) {
    impl_->budget = uncompressed_budget;
    {
        // Creating the file here makes an unwritable path fail at once with the system's reason.
        // zip_open by itself writes nothing until the archive is closed.
        std::ofstream create(output_path, std::ios::binary | std::ios::trunc);
        if (!create) {
            throw MediaError::io("Failed to create " + output_path + ": " + std::strerror(errno));
        }
    }
    int code = 0;
    impl_->archive = zip_open(output_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!impl_->archive) {
        throw MediaError::io("Failed to create " + output_path + ": " + open_error_text(code));
    }
    set_time(std::time(nullptr));
}

ZipRewriter::~ZipRewriter() {
    // After a successful finish() the pointer is null and nothing happens. Otherwise the archive
    // is dropped without being written, which also frees the sources still registered with it.
    if (impl_ && impl_->archive) zip_discard(impl_->archive);
}

void ZipRewriter::set_time(std::time_t now) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    // DOS dates start in 1980; a clock set earlier is stamped with that first day.
    const int year = std::clamp(utc.tm_year + 1900, 1980, 2107);
    // Seven bits of years since 1980, four of month and five of day: 2026-12-17 gives 46 << 9 | 12
    // << 5 | 17, which is 23953. tm_mon counts from 0, hence the added one.
    impl_->dos_date = static_cast<std::uint16_t>(((year - 1980) << 9) | ((utc.tm_mon + 1) << 5) | utc.tm_mday);
    // Seconds are stored halved to fit five bits, so 01:02:03 comes back as 01:02:02.
    impl_->dos_time = static_cast<std::uint16_t>((utc.tm_hour << 11) | (utc.tm_min << 5) | (utc.tm_sec / 2));
}

void ZipRewriter::add_bytes(const std::string& name, std::string content, EntryCompression compression) {
    auto& impl = *impl_;
    if (content.size() > impl.budget - impl.used) {
        throw MediaError::io("Archive expands beyond " + std::to_string(impl.budget) + " bytes at '" + name + "'");
    }
    impl.used += content.size();
    const std::string& kept = impl.buffers.emplace_back(std::move(content));
    // The last argument, 0, leaves ownership with `buffers`; libzip must not free memory that
    // belongs to a std::string.
    impl.add(name, zip_source_buffer(impl.archive, kept.data(), kept.size(), 0), compression);
}

void ZipRewriter::add_file(const std::string& name, const std::filesystem::path& path, EntryCompression compression) {
    auto& impl = *impl_;
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(path, ec);
    if (ec) throw MediaError::io("Cannot read '" + path.string() + "': " + ec.message());
    if (size > impl.budget - impl.used) {
        throw MediaError::io("Archive expands beyond " + std::to_string(impl.budget) + " bytes at '" + name + "'");
    }
    impl.used += size;
    // The two zeros are start and length, meaning the whole file. Its content is read during
    // finish(), so the file must still exist then.
    impl.add(name, zip_source_file(impl.archive, path.c_str(), 0, 0), compression);
}

void ZipRewriter::add_copy(const zip::ZipArchive& source, std::size_t index, const std::string& name) {
    auto& impl = *impl_;
    try {
        // Opened and dropped again as a trial, so that an entry that cannot be opened fails here
        // as a read error and not in the middle of finish().
        source.open_entry(index);
    } catch (const std::exception& e) {
        throw MediaError::parse(std::string("ZIP read error: ") + e.what());
    }
    // A trailing slash marks a directory in a ZIP; it has no content to stream, so it is added by
    // name alone.
    if (!name.empty() && name.back() == '/') {
        const zip_int64_t added = zip_dir_add(impl.archive, name.c_str(), 0);
        if (added < 0) throw MediaError::parse("ZIP write error: " + impl.archive_error());
        impl.stamp(added, EntryCompression::Deflated);
        return;
    }
    auto* entry = new StreamedEntry{&impl, &source, index, name, nullptr, {}};
    zip_error_init(&entry->error);
    zip_source_t* stream = zip_source_function(impl.archive, streamed_entry_callback, entry);
    if (!stream) {
        // Without a source there is no FREE command to come, so the entry is released by hand.
        // Once the source exists, deleting it here as well would free it twice.
        zip_error_fini(&entry->error);
        delete entry;
        throw MediaError::parse("ZIP write error: " + impl.archive_error());
    }
    const zip_int64_t added = zip_file_add(impl.archive, name.c_str(), stream, 0);
    if (added < 0) {
        zip_source_free(stream);  // frees the entry through the callback
        throw MediaError::parse("ZIP write error: " + impl.archive_error());
    }
    impl.stamp(added, EntryCompression::Deflated);
}

void ZipRewriter::finish() {
    auto& impl = *impl_;
    if (zip_close(impl.archive) != 0) {
        // The stop comes first, then the recorded failure, and libzip's own text last, because for
        // a failed callback that text only tells of a read error or a cancelled operation. The
        // archive pointer stays set on these paths, so the destructor discards it.
        if (impl.stopped) throw runtime::FileWorkStop{};
        if (impl.stream_failure) throw *impl.stream_failure;
        throw MediaError::parse("ZIP finalize error: " + impl.archive_error());
    }
    // A successful zip_close has already freed the archive; clearing the pointer keeps the
    // destructor from discarding it a second time.
    impl.archive = nullptr;
}

}  // namespace folioark::media::writer
