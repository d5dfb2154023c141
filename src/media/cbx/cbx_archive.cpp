/*
 * Recognises how a comic is packed and reads RAR and 7z files through libarchive, which moves
 * forward through an archive one header at a time. Each RAR or 7z operation opens the file anew,
 * takes a header, then reads that entry's data or passes it before asking for the next. Bytes read
 * are charged to an InflateBudget as they come out, and passed entries are charged by the size
 * their header declares. The RAR loops charge a passed entry at once, while the 7z walk parks such
 * bytes in a SkipLedger until something is read. Libarchive failures and an exhausted budget both
 * reach the caller as ArchiveError.
 */
#include "media/cbx/cbx_archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/json/text_util.hpp"

namespace folioark::media::cbx_archive {
namespace {

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

// libarchive gives null when it has recorded no message, and building a std::string from null is
// undefined, hence the fallback text.
std::string describe(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown archive error";
}

enum class Format { Rar, SevenZip };

// The locale is set before the handle exists because libarchive converts entry names by it. On a
// throw the ArchivePtr frees the handle, and the message has been copied out of it by then.
ArchivePtr open_archive(const std::filesystem::path& path, Format format, std::string_view failure_prefix) {
    use_utf8_names();
    ArchivePtr a(archive_read_new(), &archive_read_free);
    if (!a) throw ArchiveError(std::string(failure_prefix) + "out of memory");
    if (format == Format::Rar) {
        // libarchive has separate readers for RAR4 and RAR5, so both have to be registered for
        // either generation to open.
        archive_read_support_format_rar(a.get());
        archive_read_support_format_rar5(a.get());
    } else {
        archive_read_support_format_7zip(a.get());
    }
    if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
        throw ArchiveError(std::string(failure_prefix) + describe(a.get()));
    }
    return a;
}

// Prefers the UTF-8 form, which is null when the name cannot be converted, then the raw bytes,
// then an empty name. The raw bytes need not be UTF-8, so callers still pass the result through
// decode_utf8_lossy.
std::string entry_name(archive_entry* entry) {
    if (const char* utf8 = archive_entry_pathname_utf8(entry)) return utf8;
    if (const char* raw = archive_entry_pathname(entry)) return raw;
    return {};
}

bool is_directory(archive_entry* entry) { return archive_entry_filetype(entry) == AE_IFDIR; }

// The archive's failures are ArchiveErrors, whichever bound stopped it.
void spend(InflateBudget& budget, std::uint64_t bytes) {
    // The wrappers in cbx_processor.cpp catch ArchiveError alone, so a BudgetExceeded let through
    // here would miss their translation into MediaError.
    try {
        budget.inflate(bytes);
    } catch (const core::budget::BudgetExceeded& e) {
        throw ArchiveError(e.what());
    }
}

// Reads the current entry whole, refusing to go past `limit` bytes whatever the header
// claimed. Returns false when the limit was reached. Every byte inflated counts against the
// budget.
bool read_whole(archive* a, std::uint64_t limit, std::string& out, std::string_view failure_prefix, InflateBudget& budget) {
    out.clear();
    char buffer[64 * 1024];
    while (true) {
        const la_ssize_t got = archive_read_data(a, buffer, sizeof buffer);
        // Negative results are libarchive status codes, so even a warning while reading data ends
        // the read, whereas next_header accepts one.
        if (got < 0) throw ArchiveError(std::string(failure_prefix) + describe(a));
        if (got == 0) return true;
        // The chunk is charged before the limit is tested because it has already been inflated.
        // With a limit of 100000 and full chunks of 65536, the first fits, the second would make
        // 131072, and the call returns false with 131072 charged and 65536 bytes left in `out`.
        // Content of exactly `limit` bytes is accepted.
        spend(budget, static_cast<std::uint64_t>(got));
        if (out.size() + static_cast<std::uint64_t>(got) > limit) return false;
        out.append(buffer, static_cast<std::size_t>(got));
    }
}

// What skipping the current entry inflates, as far as its header tells.
std::uint64_t declared_size(archive_entry* entry) {
    // An unset or negative size counts as 0; without the sign test a negative one would turn into
    // a huge unsigned charge.
    return archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 ? static_cast<std::uint64_t>(archive_entry_size(entry))
                                                                              : 0;
}

// Reads the next header; false at the end of the archive.
bool next_header(archive* a, archive_entry*& entry, std::string_view failure_prefix) {
    const int status = archive_read_next_header(a, &entry);
    if (status == ARCHIVE_EOF) return false;
    // A warning still leaves a usable header, for instance when a name did not convert, so the
    // loop carries on with it.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) throw ArchiveError(std::string(failure_prefix) + describe(a));
    return true;
}

void skip(archive* a, std::string_view failure_prefix) {
    if (archive_read_data_skip(a) != ARCHIVE_OK) throw ArchiveError(std::string(failure_prefix) + describe(a));
}

// The skipped bytes of a 7z walk: held back while the walk only lists, counted once it reads.
struct SkipLedger {
    // Not owned. Null means that nothing is counted, and both methods then return at once.
    InflateBudget* budget = nullptr;
    bool reading = false;
    // Sizes passed before the first read, waiting to be charged together; zero again once reading
    // has started.
    std::uint64_t held = 0;

    // Entries of 10 and 20 bytes passed first only raise `held` to 30. Reading the third charges
    // those 30 in one go, and a fourth of 5 bytes passed later is charged 5 immediately.
    void passed(std::uint64_t bytes) {
        if (!budget) return;
        if (reading) spend(*budget, bytes);
        else held += bytes;
    }
    void start_reading() {
        if (!budget || reading) return;
        reading = true;
        // `held` is emptied and `reading` set before the charge, so if it throws the same bytes
        // cannot be charged a second time.
        spend(*budget, std::exchange(held, 0));
    }
};

// A view of the entry the handle currently stands on. It owns neither the handle nor the ledger
// and is good only during the visit it is passed to, since walk_7z then moves the handle on.
class LibarchiveContent : public EntryContent {
public:
    LibarchiveContent(archive* a, std::uint64_t size, bool size_known, SkipLedger& ledger)
        : archive_(a), size_(size), size_known_(size_known), ledger_(ledger) {}

    std::optional<std::string> read_all() override {
        // Refusing here leaves `read_` false, so walk_7z still counts the entry as passed if the
        // walk goes on.
        if (size_known_ && size_ > max_entry_size) return std::nullopt;
        // Set before any data is read: from here read_whole charges the actual bytes, and the
        // declared size must not be added on top, even if the read stops at the cap.
        read_ = true;
        ledger_.start_reading();
        // Stands in when the caller gave no budget, because read_whole needs one to charge. The
        // cap of max_entry_size still applies.
        InflateBudget unbounded({UINT64_MAX, UINT64_MAX, UINT64_MAX}, "Archive");
        std::string content;
        if (!read_whole(archive_, max_entry_size, content, "Failed to read 7z entry: ", ledger_.budget ? *ledger_.budget : unbounded))
            return std::nullopt;
        return content;
    }
    bool was_read() const { return read_; }

private:
    archive* archive_;
    std::uint64_t size_;
    bool size_known_;
    SkipLedger& ledger_;
    bool read_ = false;
};

}  // namespace

InflateBudget archive_budget(const std::filesystem::path& path) { return InflateBudget::for_file(path, "Archive"); }

void use_utf8_names() {
    // setlocale changes the whole process, so it runs once however many threads open archives.
    // Only the character type is touched, which leaves number formatting and the other categories
    // alone.
    static std::once_flag once;
    std::call_once(once, [] { std::setlocale(LC_CTYPE, "C.UTF-8"); });
}

ArchiveKind sniff_archive_magic(const std::filesystem::path& path) {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) throw std::system_error(errno, std::generic_category(), path.string());
    unsigned char head[8];
    const std::size_t got = std::fread(head, 1, sizeof head, file.get());
    // A short count alone is no error, as a file may hold fewer than 8 bytes; the stream's error
    // flag tells a failed read from a plain end of file.
    if (got < sizeof head && std::ferror(file.get())) throw std::system_error(EIO, std::generic_category(), path.string());
    if (got < 4) return ArchiveKind::Unknown;
    // An archive without entries begins with the second signature, as it has no local file header
    // to start with.
    if (std::memcmp(head, "PK\x03\x04", 4) == 0 || std::memcmp(head, "PK\x05\x06", 4) == 0) return ArchiveKind::Zip;
    if (got < 6) return ArchiveKind::Unknown;
    if (std::memcmp(head, "7z\xBC\xAF\x27\x1C", 6) == 0) return ArchiveKind::SevenZip;
    // These six bytes are common to RAR4 and RAR5, which differ only after them; open_archive
    // accepts both.
    if (std::memcmp(head, "Rar!\x1A\x07", 6) == 0) return ArchiveKind::Rar;
    return ArchiveKind::Unknown;
}

ArchiveKind detect_archive_type(const std::filesystem::path& path) noexcept {
    try {
        if (auto kind = sniff_archive_magic(path); kind != ArchiveKind::Unknown) return kind;
    } catch (...) {
        // An unreadable file is judged by its name alone.
    }
    // The function is noexcept, so an exception leaving this part, such as a failed allocation,
    // would terminate the process. It gives Unknown instead.
    try {
        const std::string name = path.filename().string();
        const auto dot = name.rfind('.');
        // A leading dot marks a hidden file, not an extension, so ".cbz" is Unknown while "a.cbz"
        // goes on with "cbz".
        if (name == ".." || dot == std::string::npos || dot == 0) return ArchiveKind::Unknown;
        std::string ext = name.substr(dot + 1);
        if (!json::is_valid_utf8(ext)) return ArchiveKind::Unknown;
        // Lowercases ASCII by hand, so "CBZ" matches "cbz" whatever locale use_utf8_names has set.
        for (auto& c : ext) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (ext == "cbz" || ext == "zip") return ArchiveKind::Zip;
        if (ext == "cb7" || ext == "7z") return ArchiveKind::SevenZip;
        if (ext == "cbr" || ext == "rar") return ArchiveKind::Rar;
    } catch (...) {
    }
    return ArchiveKind::Unknown;
}

// Replacing single bytes after decoding is sound because a backslash byte never occurs inside a
// multi-byte UTF-8 sequence. The stored name "ch1\p01.jpg" becomes "ch1/p01.jpg".
std::string normalize_entry_name(std::string_view raw) {
    std::string name = json::decode_utf8_lossy(raw);
    for (auto& c : name) {
        if (c == '\\') c = '/';
    }
    return name;
}

std::vector<std::string> list_rar_entries(const std::filesystem::path& path, InflateBudget* budget) {
    InflateBudget own = archive_budget(path);
    // A caller's budget is shared, so several operations on one archive can add up in it;
    // otherwise this call has the file's allowance to itself.
    InflateBudget& spent = budget ? *budget : own;
    auto a = open_archive(path, Format::Rar, "Cannot open RAR: ");
    std::vector<std::string> names;
    archive_entry* entry = nullptr;
    while (next_header(a.get(), entry, "Failed to read RAR header: ")) {
        if (!is_directory(entry)) names.push_back(normalize_entry_name(entry_name(entry)));
        // Charged before the skip, so that an exhausted budget stops the work before a solid
        // archive inflates the entry.
        spend(spent, declared_size(entry));
        skip(a.get(), "Failed to read RAR header: ");
    }
    return names;
}

// Walks from the start and returns at the first match, so a later entry of the same name is not
// seen. `wanted` must already be normalised: one holding a backslash matches nothing.
std::optional<std::string> read_rar_entry(const std::filesystem::path& path, std::string_view wanted, InflateBudget* budget) {
    InflateBudget own = archive_budget(path);
    InflateBudget& spent = budget ? *budget : own;
    auto a = open_archive(path, Format::Rar, "Cannot open RAR: ");
    archive_entry* entry = nullptr;
    while (next_header(a.get(), entry, "Failed to read RAR header: ")) {
        if (!is_directory(entry) && normalize_entry_name(entry_name(entry)) == wanted) {
            const auto limit_error = "Failed to read RAR entry: entry is larger than " + std::to_string(max_entry_size) + " bytes";
            // A declared size over the cap is refused before anything is inflated. read_whole
            // below catches entries whose size is missing or understated, with the same message.
            if (archive_entry_size_is_set(entry) && static_cast<std::uint64_t>(archive_entry_size(entry)) > max_entry_size) {
                throw ArchiveError(limit_error);
            }
            std::string content;
            if (!read_whole(a.get(), max_entry_size, content, "Failed to read RAR entry: ", spent)) throw ArchiveError(limit_error);
            return content;
        }
        spend(spent, declared_size(entry));
        skip(a.get(), "Failed to skip RAR entry: ");
    }
    return std::nullopt;
}

void read_rar_entries(const std::filesystem::path& path, std::uint64_t limit, const std::function<bool(std::string_view)>& filter,
                      const std::function<void(ExtractedEntry)>& visit, InflateBudget* budget) {
    InflateBudget own = archive_budget(path);
    InflateBudget& spent = budget ? *budget : own;
    auto a = open_archive(path, Format::Rar, "Cannot open RAR: ");
    archive_entry* entry = nullptr;
    while (next_header(a.get(), entry, "Failed to read RAR header: ")) {
        if (!is_directory(entry)) {
            const bool size_known = archive_entry_size_is_set(entry);
            const auto size = static_cast<std::uint64_t>(archive_entry_size(entry));
            auto name = normalize_entry_name(entry_name(entry));
            // The size is tested first, so the filter is not asked about entries known to be too
            // large. An entry of unknown size goes to the filter and is then bounded by
            // read_whole.
            if ((!size_known || size <= limit) && filter(name)) {
                std::string content;
                // A header that understates the size is caught here: the entry counts
                // as too large and is left out like any other.
                if (read_whole(a.get(), limit, content, "Failed to read RAR entry: ", spent)) {
                    visit({std::move(name), std::move(content)});
                }
                // Goes around the charge and skip below: read_whole has charged what it inflated,
                // and the next header call moves past any unread rest.
                continue;
            }
        }
        spend(spent, declared_size(entry));
        skip(a.get(), "Failed to skip RAR entry: ");
    }
}

std::vector<ExtractedEntry> read_rar_entries(const std::filesystem::path& path, std::uint64_t limit,
                                             const std::function<bool(std::string_view)>& filter, InflateBudget* budget) {
    std::vector<ExtractedEntry> entries;
    // Collects what the visiting overload hands over, so all accepted contents are in memory
    // together.
    read_rar_entries(path, limit, filter, [&entries](ExtractedEntry e) { entries.push_back(std::move(e)); }, budget);
    return entries;
}

void walk_7z(const std::filesystem::path& path, const std::function<WalkStep(const SevenZipEntry&, EntryContent&)>& visit,
             InflateBudget* budget) {
    auto a = open_archive(path, Format::SevenZip, "Cannot open 7z: ");
    SkipLedger ledger{budget};
    archive_entry* entry = nullptr;
    while (next_header(a.get(), entry, "Failed to read 7z header: ")) {
        SevenZipEntry info;
        // Only decoded, not normalised: backslashes stay as stored, unlike in the RAR operations.
        info.name = json::decode_utf8_lossy(entry_name(entry));
        info.is_directory = is_directory(entry);
        const bool size_known = archive_entry_size_is_set(entry);
        info.size = size_known ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;
        // An unknown size counts as content, as the entry may hold data; a known size of 0 does
        // not.
        info.has_content = !info.is_directory && (!size_known || info.size > 0);
        LibarchiveContent content(a.get(), info.size, size_known, ledger);
        // Stopping ends the walk before the current entry is counted as passed, since nothing
        // beyond it will be decoded.
        if (visit(info, content) == WalkStep::Stop) return;
        if (!content.was_read() && info.has_content) ledger.passed(info.size);
    }
}

}  // namespace folioark::media::cbx_archive
