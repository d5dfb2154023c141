#include "media/processor/mobi_processor.hpp"
#include "media/processor/name_list.hpp"
#include "media/processor/shown_path.hpp"

#include "platform/log/log.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <unordered_map>

namespace folioark::media::processor {

namespace {

constexpr std::string_view kMobiProcessorTarget = "folioark_media::processor::mobi";
constexpr std::uint32_t max_records = 10'000;
constexpr std::uint32_t max_full_name = 9'999;
constexpr std::uint32_t max_exth_records = 500;
constexpr std::uint32_t max_exth_record = 100'000;
constexpr std::uint32_t max_image_record = 10'000'000;

std::system_error last_error() { return std::system_error(errno, std::generic_category()); }

std::string decode_text(std::string_view bytes, bool utf8) {
    return utf8 ? text::utf8_lossy(bytes) : text::latin1_to_utf8(bytes);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

namespace mobi {

RandomFile::RandomFile(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw MediaError::io(std::error_code(errno, std::generic_category()).message());
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        std::string text = std::error_code(errno, std::generic_category()).message();
        ::close(fd_);
        throw MediaError::io(text);
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
}

RandomFile::~RandomFile() {
    if (fd_ >= 0) ::close(fd_);
}

void RandomFile::seek(std::uint64_t offset) {
    // Seeking past the end is allowed (as with lseek); the next read then fails.
    position_ = offset;
}

void RandomFile::read_exact(void* out, std::size_t n) {
    auto* dest = static_cast<char*>(out);
    while (n > 0) {
        ssize_t got = ::pread(fd_, dest, n, static_cast<off_t>(position_));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw last_error();
        }
        if (got == 0) throw std::system_error(std::make_error_code(std::errc::io_error), "failed to fill whole buffer");
        dest += got;
        n -= static_cast<std::size_t>(got);
        position_ += static_cast<std::uint64_t>(got);
    }
}

std::uint32_t RandomFile::read_u32() {
    unsigned char b[4];
    read_exact(b, 4);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

std::uint16_t RandomFile::read_u16() {
    unsigned char b[2];
    read_exact(b, 2);
    return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

std::optional<std::vector<PalmDbRecord>> read_palmdb(RandomFile& file, core::budget::WorkBudget& budget) {
    if (file.size() <= 77) return std::nullopt;
    file.seek(76);
    const std::uint16_t count = file.read_u16();
    if (count == 0 || count > max_records) return std::nullopt;
    // The table is counted before it is built: a read handed a budget already partly spent
    // stops here rather than after.
    budget.keep(count);
    std::vector<PalmDbRecord> records(count);
    file.seek(78);
    for (auto& record : records) {
        budget.work();
        record.offset = file.read_u32();
        file.read_u32();  // attributes and unique id
    }
    const auto file_size = static_cast<std::uint32_t>(file.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i + 1 < records.size()) {
            // 32-bit arithmetic: a next offset below this one wraps to a huge length that the
            // image limit refuses.
            records[i].length = records[i + 1].offset - records[i].offset;
        } else {
            records[i].length = records[i].offset > file_size ? 0 : file_size - records[i].offset;
        }
    }
    return records;
}

void read_exth(RandomFile& file, bool utf8, MobiHeader& header, core::budget::WorkBudget& budget) {
    file.read_u32();  // block length
    const std::uint32_t count = std::min(file.read_u32(), max_exth_records);
    std::string data;
    // Where each type's text sits in exth_text, for the types whose last record wins.
    std::unordered_map<std::uint32_t, std::size_t> position_of;
    bool have_author = false;
    for (std::uint32_t i = 0; i < count; ++i) {
        budget.work();
        const std::uint32_t type = file.read_u32();
        const std::uint32_t length = file.read_u32();
        if (length < 8 || length > max_exth_record) break;
        budget.inflate(length - 8);
        data.resize(length - 8);
        file.read_exact(data.data(), data.size());
        if (type == 201 || type == 202) {
            if (data.size() >= 4) {
                const auto* b = reinterpret_cast<const unsigned char*>(data.data());
                header.exth_numbers[type] = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                            (std::uint32_t{b[2]} << 8) | b[3];
            }
            continue;
        }
        std::string text = decode_text(data, utf8);
        std::erase(text, '\0');
        std::string trimmed(text::trim(text));
        if (trimmed.empty()) continue;
        if (type == 100 && have_author) {
            budget.keep();
            header.exth_text.emplace_back(1100 + static_cast<std::uint32_t>(header.exth_text.size()), std::move(trimmed));
            continue;
        }
        // Subjects are kept from every record too: writers put one subject per 105 record, and
        // keeping only the last would drop all but one of a book's categories.
        if (type == 105) {
            budget.keep();
            header.exth_text.emplace_back(type, std::move(trimmed));
            continue;
        }
        if (auto same = position_of.find(type); same != position_of.end()) {
            header.exth_text[same->second].second = std::move(trimmed);
        } else {
            budget.keep();
            if (type == 100) have_author = true;
            position_of.emplace(type, header.exth_text.size());
            header.exth_text.emplace_back(type, std::move(trimmed));
        }
    }
}

std::optional<MobiHeader> read_mobi_header(RandomFile& file, const std::vector<PalmDbRecord>& records,
                                           core::budget::WorkBudget& budget) {
    const std::uint64_t a = records.at(0).offset;
    char magic[4];
    file.seek(a + 16);
    file.read_exact(magic, 4);
    if (std::memcmp(magic, "MOBI", 4) != 0) return std::nullopt;
    MobiHeader header;
    const std::uint32_t header_length = file.read_u32();
    file.read_u32();  // MOBI type
    header.utf8 = file.read_u32() == 65001;
    file.seek(a + 84);
    const std::uint32_t name_offset = file.read_u32();
    const std::uint32_t name_length = file.read_u32();
    if (name_length >= 1 && name_length <= max_full_name) {
        file.seek(a + name_offset);
        budget.inflate(name_length);
        std::string bytes(name_length, '\0');
        try {
            file.read_exact(bytes.data(), bytes.size());
            header.title = std::string(text::trim(decode_text(bytes, header.utf8)));
        } catch (const std::system_error&) {
            // A name that points past the end of the file leaves the title to the file name.
        }
    }
    file.seek(a + 108);
    header.first_image_index = file.read_u32();
    file.seek(a + 128);
    const std::uint32_t exth_flags = file.read_u32();
    if (exth_flags & 0x40) {
        file.seek(a + 16 + header_length);
        char exth[4];
        bool found = false;
        try {
            file.read_exact(exth, 4);
            found = std::memcmp(exth, "EXTH", 4) == 0;
        } catch (const std::system_error&) {
        }
        if (found) read_exth(file, header.utf8, header, budget);
    }
    return header;
}

ExtractedMetadata metadata_from_file_name(const std::filesystem::path& path) {
    ExtractedMetadata m;
    m.title = file_stem(path);
    return m;
}

std::optional<std::string> normalise_date(std::string_view t) {
    const auto digits_at = [&](std::initializer_list<std::size_t> positions) {
        for (std::size_t p : positions) {
            if (!is_digit(t[p])) return false;
        }
        return true;
    };
    if (t.size() == 10 && digits_at({0, 1, 2, 3, 5, 6, 8, 9})) {
        if (t[4] == '-' && t[7] == '-') return std::string(t);
        if (t[4] == '/' && t[7] == '/') {
            std::string out(t);
            out[4] = out[7] = '-';
            return out;
        }
        return std::nullopt;
    }
    if (t.size() == 4 && digits_at({0, 1, 2, 3})) return std::string(t) + "-01-01";
    return std::nullopt;
}

ExtractedMetadata metadata_from_header(const MobiHeader& header) {
    ExtractedMetadata m;
    if (header.title && !header.title->empty()) m.title = header.title;
    NameList authors, categories;
    for (const auto& [type, text] : header.exth_text) {
        if (type == 100 || type >= 1100) {
            authors.add(text);
        } else if (type == 101) {
            m.publisher = text;
        } else if (type == 103) {
            m.description = text;
        } else if (type == 113) {
            m.asin = text;
        } else if (type == 524) {
            m.language = text;
        } else if (type == 104) {
            std::string isbn;
            for (char c : text) {
                if (is_digit(c) || c == 'X' || c == 'x') isbn += c;
            }
            if (isbn.size() == 10) m.isbn_10 = isbn;
            else if (isbn.size() == 13) m.isbn_13 = isbn;
        } else if (type == 105) {
            std::string_view rest = text;
            while (!categories.full()) {
                auto sep = rest.find_first_of(";,");
                std::string_view piece = text::trim(rest.substr(0, sep));
                if (!piece.empty()) categories.add(piece);
                if (sep == std::string_view::npos) break;
                rest.remove_prefix(sep + 1);
            }
        } else if (type == 106) {
            m.published_date = normalise_date(text);
        }
    }
    m.authors = authors.take();
    m.categories = categories.take();
    return m;
}

std::optional<DecodedImage> decode_image_record(RandomFile& file, std::uint32_t offset, std::uint32_t length,
                                               core::budget::WorkBudget& budget) {
    if (length == 0 || length > max_image_record) return std::nullopt;
    // Record lengths come from the offset table: fail like the read would before allocating.
    if (std::uint64_t{offset} + length > file.size()) {
        throw std::system_error(std::make_error_code(std::errc::io_error), "failed to fill whole buffer");
    }
    budget.inflate(length);
    std::vector<std::uint8_t> bytes(length);
    file.seek(offset);
    file.read_exact(bytes.data(), bytes.size());
    if (bytes.size() < 5) return std::nullopt;
    const bool gif = bytes[0] == 0x47 && bytes[1] == 0x49 && bytes[2] == 0x46;
    const bool png = bytes[0] == 0x89 && bytes[1] == 0x50 && bytes[2] == 0x4E && bytes[3] == 0x47;
    const bool jpeg = bytes[0] == 0xFF && bytes[1] == 0xD8;
    if (!gif && !png && !jpeg) return std::nullopt;
    try {
        return image::decode(bytes, budget, image::cover_limits());
    } catch (const image::DecodeError& e) {
        log::debug(kMobiProcessorTarget, "Failed to decode image from MOBI record", {{"error", e.what()}});
        return std::nullopt;
    } catch (const core::budget::BudgetExceeded& e) {
        // As with the other formats' covers: a picture past the read's budget leaves the book
        // without a cover, its metadata still read.
        log::warn(kMobiProcessorTarget, "Failed to decode image from MOBI record", {{"error", e.what()}});
        return std::nullopt;
    }
}


ExtractedMetadata metadata_from_file(const std::filesystem::path& path, core::budget::WorkBudget& budget) {
    RandomFile file(path);
    std::optional<std::vector<PalmDbRecord>> records;
    try {
        records = read_palmdb(file, budget);
    } catch (const std::system_error&) {
    }
    if (!records) {
        log::debug(kMobiProcessorTarget, "Failed to read PalmDB, falling back to filename", {{"path", processor::shown_path(path)}});
        return metadata_from_file_name(path);
    }
    std::optional<MobiHeader> header;
    try {
        header = read_mobi_header(file, *records, budget);
    } catch (const std::system_error&) {
    }
    if (!header) {
        log::debug(kMobiProcessorTarget, "Failed to read MOBI header, falling back to filename", {{"path", processor::shown_path(path)}});
        return metadata_from_file_name(path);
    }
    ExtractedMetadata m = metadata_from_header(*header);
    if (!m.title) m.title = file_stem(path);
    return m;
}

std::optional<DecodedImage> cover_from_file(const std::filesystem::path& path, core::budget::WorkBudget& budget) {
    RandomFile file(path);
    std::optional<std::vector<PalmDbRecord>> records;
    std::optional<MobiHeader> header;
    try {
        records = read_palmdb(file, budget);
        if (records) header = read_mobi_header(file, *records, budget);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    if (!header) return std::nullopt;
    const auto decode = [&](std::uint32_t index) -> std::optional<DecodedImage> {
        const PalmDbRecord& record = (*records)[index];
        try {
            return decode_image_record(file, record.offset, record.length, budget);
        } catch (const std::system_error& e) {
            throw MediaError::io(e.code().message());
        }
    };
    std::optional<std::uint32_t> offset;
    if (auto it = header->exth_numbers.find(201); it != header->exth_numbers.end()) offset = it->second;
    else if (auto it2 = header->exth_numbers.find(202); it2 != header->exth_numbers.end()) offset = it2->second;
    std::optional<std::uint32_t> tried;
    if (offset) {
        const std::uint32_t candidate = header->first_image_index + *offset;  // 32-bit sum
        if (candidate < records->size()) {
            if (auto image = decode(candidate)) return image;
            tried = candidate;
        }
    }
    const auto first = static_cast<std::int32_t>(header->first_image_index);
    // The record just refused is not decoded (and counted) a second time.
    if (first >= 1 && static_cast<std::size_t>(first) < records->size() && tried != static_cast<std::uint32_t>(first)) {
        return decode(static_cast<std::uint32_t>(first));
    }
    return std::nullopt;
}

}  // namespace mobi

ExtractedMetadata MobiProcessor::extract_metadata(const std::filesystem::path& path) const {
    auto budget = core::budget::WorkBudget::for_file(path, "MOBI");
    return within_budget([&] { return mobi::metadata_from_file(path, budget); });
}

std::optional<DecodedImage> MobiProcessor::extract_cover(const std::filesystem::path& path) const {
    auto budget = core::budget::WorkBudget::for_file(path, "MOBI");
    return within_budget([&] { return mobi::cover_from_file(path, budget); });
}

}  // namespace folioark::media::processor
