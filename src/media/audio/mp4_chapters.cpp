/*
 * Extracts chapters from an MP4 file by locating `moov`, trying the Nero list in it, and falling
 * back to a chapter text track when that list is absent or unusable. Both readers produce plain
 * title and start marks, which finish_marks sorts and turns into chapters with ends and numbers.
 * File access goes through BoxFile, whose budget is charged as boxes are walked and before
 * payloads and tables are allocated. Sizes and counts stored in the file are checked against real
 * bounds before use, and a failed check gives no value.
 */
#include "media/audio/mp4_chapters.hpp"

#include <algorithm>
#include <cstring>

#include "platform/json/text_util.hpp"

namespace folioark::media::mp4_chapters {
namespace {

using Bytes = std::vector<std::uint8_t>;

// More tracks than any real movie carries; keeps a file made of empty `trak` boxes from
// building a table proportional to its size.
constexpr std::size_t max_tracks = 4096;

std::optional<Bytes> read_box(BoxFile& file, const Range& range) { return read_range(file, range.start, range.end); }

// Looks only at direct children of `parent`. A found box may still have an empty payload, which is
// why callers test the size before reading the version byte.
std::optional<Bytes> read_child(BoxFile& file, const Range& parent, std::string_view type) {
    auto box = find_box(file, parent.start, parent.end, type);
    if (!box) return std::nullopt;
    return read_box(file, *box);
}

std::string decode_title(std::span<const std::uint8_t> bytes) {
    return json::decode_utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<std::uint64_t> movie_duration_ms(BoxFile& file, const Range& moov) {
    auto mvhd = read_child(file, moov, "mvhd");
    if (!mvhd || mvhd->empty()) return std::nullopt;
    std::optional<std::uint32_t> timescale;
    std::optional<std::uint64_t> duration;
    // Version 1 stores its two dates and the duration in 64 bits, which moves the timescale from
    // byte 12 to 20 and the duration from 16 to 24.
    if ((*mvhd)[0] == 1) {
        if (mvhd->size() < 32) return std::nullopt;
        timescale = be_u32_at(*mvhd, 20);
        duration = be_u64_at(*mvhd, 24);
    } else {
        if (mvhd->size() < 20) return std::nullopt;
        timescale = be_u32_at(*mvhd, 12);
        duration = be_u32_at(*mvhd, 16);
    }
    if (!timescale || !duration || *timescale == 0) return std::nullopt;
    return *duration * 1000u / *timescale;  // wraps modulo 2^64 like the stored arithmetic
}

// Reads the list in `udta/chpl`. An entry cut short discards the whole list, as does a count of
// zero, and read_chapters then tries the text track.
std::optional<std::vector<ChapterMark>> read_nero(BoxFile& file, const Range& moov) {
    auto udta = find_box(file, moov.start, moov.end, "udta");
    if (!udta) return std::nullopt;
    auto chpl = read_child(file, *udta, "chpl");
    if (!chpl || chpl->empty()) return std::nullopt;
    // Version 1 has four more bytes before the one-byte entry count.
    std::size_t pos = (*chpl)[0] == 1 ? 8 : 4;
    if (pos >= chpl->size()) return std::nullopt;
    const unsigned count = (*chpl)[pos++];
    if (count == 0) return std::nullopt;
    file.budget().keep(count);
    std::vector<ChapterMark> marks;
    marks.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        // An entry is an 8-byte start, a length byte and the title. `pos` never passes the
        // payload's size, so these subtractions cannot wrap.
        if (chpl->size() - pos < 9) return std::nullopt;
        const auto start = *be_u64_at(*chpl, pos);
        const std::size_t length = (*chpl)[pos + 8];
        pos += 9;
        if (chpl->size() - pos < length) return std::nullopt;
        // Starts are in units of 100 nanoseconds: 600,000,000 / 10,000 = 60,000 ms, one minute.
        marks.push_back({decode_title(std::span(*chpl).subspan(pos, length)), start / 10'000});
        pos += length;
    }
    return marks;
}

// Collects the tracks in file order by resuming the search at the end of the one just found. An
// empty track is still recorded but ends the walk.
std::vector<Range> list_tracks(BoxFile& file, const Range& moov) {
    std::vector<Range> tracks;
    std::uint64_t from = moov.start;
    while (tracks.size() < max_tracks) {
        auto trak = find_box(file, from, moov.end, "trak");
        if (!trak) break;
        file.budget().keep();
        tracks.push_back(*trak);
        if (trak->empty()) break;
        from = trak->end;
    }
    return tracks;
}

// Version 1 headers have 64-bit dates, so the id lies at byte 20 instead of 12.
std::optional<std::uint32_t> track_id(BoxFile& file, const Range& track) {
    auto tkhd = read_child(file, track, "tkhd");
    if (!tkhd || tkhd->empty()) return std::nullopt;
    if ((*tkhd)[0] == 1) return tkhd->size() >= 24 ? be_u32_at(*tkhd, 20) : std::nullopt;
    return tkhd->size() >= 16 ? be_u32_at(*tkhd, 12) : std::nullopt;
}

bool is_text_track(BoxFile& file, const Range& track) {
    auto mdia = find_box(file, track.start, track.end, "mdia");
    if (!mdia) return false;
    auto hdlr = read_child(file, *mdia, "hdlr");
    return hdlr && hdlr->size() >= 12 && std::memcmp(hdlr->data() + 8, "text", 4) == 0;
}

// The track another track names as its chapter track, or the first text track when no
// track carries a usable reference. A reference to a missing track means no chapters.
std::optional<Range> choose_chapter_track(BoxFile& file, const std::vector<Range>& tracks) {
    for (const auto& track : tracks) {
        auto tref = find_box(file, track.start, track.end, "tref");
        if (!tref) continue;
        auto chap = read_child(file, *tref, "chap");
        if (!chap || chap->size() < 4) continue;
        // Only the first id of the reference is used, and only the first track with a usable
        // reference is asked. The size test above makes the dereference valid.
        const auto wanted = *be_u32_at(*chap, 0);
        for (const auto& candidate : tracks) {
            // A candidate without a readable id compares as an empty optional and so never
            // matches, not even for a wanted id of 0.
            if (track_id(file, candidate) == wanted) return candidate;
        }
        return std::nullopt;
    }
    for (const auto& track : tracks) {
        if (is_text_track(file, track)) return track;
    }
    return std::nullopt;
}

// Samples per chunk for every chunk number, answered in logarithmic time: the entry that
// applies to chunk k is the last one in table order whose first chunk is at most k,
// whatever order the table is in.
class SampleToChunk {
public:
    explicit SampleToChunk(const Bytes& stsc, std::uint32_t count) {
        // Entries are 12 bytes after an 8-byte head. Cutting the stored count to what the payload
        // holds keeps the reads below in bounds.
        const std::uint64_t fit = stsc.size() >= 8 ? (stsc.size() - 8) / 12 : 0;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, fit));
        first_.resize(n);
        per_chunk_.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            first_[i] = *be_u32_at(stsc, 8 + 12 * i);
            per_chunk_[i] = *be_u32_at(stsc, 12 + 12 * i);
        }
        suffix_min_.resize(n);
        for (std::size_t i = n; i-- > 0;) {
            // Filled from the back, each slot holds the smallest first chunk from there to the
            // end. First chunks 1, 5, 3 give 1, 3, 3: chunk 2 then resolves to entry 0 and chunk 4
            // to entry 2, as a scan in table order would.
            suffix_min_[i] = i + 1 < n ? std::min(first_[i], suffix_min_[i + 1]) : first_[i];
        }
    }

    std::uint32_t samples_in(std::uint64_t chunk) const {
        // suffix_min_ never decreases; the last index whose suffix minimum is <= chunk is
        // the last entry whose own first chunk is <= chunk.
        auto it = std::upper_bound(suffix_min_.begin(), suffix_min_.end(), chunk,
                                   [](std::uint64_t k, std::uint32_t m) { return k < m; });
        // No entry covers this chunk, or the table is empty: assume one sample per chunk.
        if (it == suffix_min_.begin()) return 1;
        return per_chunk_[static_cast<std::size_t>(it - suffix_min_.begin()) - 1];
    }

private:
    std::vector<std::uint32_t> first_;
    std::vector<std::uint32_t> per_chunk_;
    std::vector<std::uint32_t> suffix_min_;
};

// Combines the sample tables of a text track: `stts` gives durations, `stsz` sizes, `stco` or
// `co64` chunk positions and `stsc` samples per chunk. With them it visits the samples in order,
// one mark for each. A sample that cannot be read discards the whole track, not just that chapter.
std::optional<std::vector<ChapterMark>> read_text_track(BoxFile& file, const Range& track) {
    auto mdia = find_box(file, track.start, track.end, "mdia");
    if (!mdia) return std::nullopt;
    auto mdhd = read_child(file, *mdia, "mdhd");
    if (!mdhd || mdhd->empty()) return std::nullopt;
    const auto timescale = be_u32_at(*mdhd, (*mdhd)[0] == 1 ? 20 : 12);
    if (!timescale || *timescale == 0) return std::nullopt;

    auto minf = find_box(file, mdia->start, mdia->end, "minf");
    if (!minf) return std::nullopt;
    auto stbl = find_box(file, minf->start, minf->end, "stbl");
    if (!stbl) return std::nullopt;

    auto stts = read_child(file, *stbl, "stts");
    if (!stts) return std::nullopt;
    const auto stts_count = be_u32_at(*stts, 4);
    if (!stts_count) return std::nullopt;
    std::vector<std::uint32_t> deltas;
    std::uint64_t total = 0;
    // Each entry must be inside the payload, so this loop ends within payload/8 steps
    // whatever the stored count says; the total is checked before anything is expanded.
    for (std::uint64_t i = 0; i < *stts_count; ++i) {
        const auto count = be_u32_at(*stts, 8 + 8 * i);
        const auto delta = be_u32_at(*stts, 12 + 8 * i);
        if (!count || !delta) return std::nullopt;
        total += *count;
        if (total > max_text_samples) return std::nullopt;
        file.budget().keep(*count);
        // Expands the run-length table to one duration per sample: (2, 1000), (1, 500) becomes
        // 1000, 1000, 500.
        deltas.insert(deltas.end(), *count, *delta);
    }

    auto stsz = read_child(file, *stbl, "stsz");
    if (!stsz) return std::nullopt;
    const auto common_size = be_u32_at(*stsz, 4);
    const auto size_count = be_u32_at(*stsz, 8);
    if (!common_size || !size_count) return std::nullopt;
    // A chapter track has one sample per chapter; a size table beyond the time table's
    // limit is refused before it becomes a table or a loop.
    if (*size_count > max_text_samples) return std::nullopt;
    file.budget().keep(*size_count);
    std::vector<std::uint32_t> sizes;
    // A non-zero common size applies to all samples and no table follows; zero means that sizes
    // are listed one by one.
    if (*common_size != 0) {
        sizes.assign(*size_count, *common_size);
    } else {
        for (std::uint64_t i = 0; i < *size_count; ++i) {
            const auto size = be_u32_at(*stsz, 12 + 4 * i);
            // A size table shorter than its count just ends the list here, unlike the time table,
            // where a missing entry fails the read.
            if (!size) break;
            sizes.push_back(*size);
        }
    }

    std::vector<std::uint64_t> chunk_offsets;
    if (auto stco = read_child(file, *stbl, "stco")) {
        const auto count = be_u32_at(*stco, 4);
        if (!count) return std::nullopt;
        // The count at byte 4 was readable, so the payload has at least 8 bytes and the
        // subtraction cannot wrap.
        const std::uint64_t fit = (stco->size() - 8) / 4;
        const auto n = std::min<std::uint64_t>(*count, fit);
        file.budget().keep(n);
        chunk_offsets.reserve(n);
        for (std::uint64_t i = 0; i < n; ++i) chunk_offsets.push_back(*be_u32_at(*stco, 8 + 4 * i));
    } else if (auto co64 = read_child(file, *stbl, "co64")) {
        const auto count = be_u32_at(*co64, 4);
        if (!count) return std::nullopt;
        const std::uint64_t fit = (co64->size() - 8) / 8;
        const auto n = std::min<std::uint64_t>(*count, fit);
        file.budget().keep(n);
        chunk_offsets.reserve(n);
        for (std::uint64_t i = 0; i < n; ++i) chunk_offsets.push_back(*be_u64_at(*co64, 8 + 8 * i));
    } else {
        return std::nullopt;
    }

    auto stsc = read_child(file, *stbl, "stsc");
    if (!stsc) return std::nullopt;
    const auto stsc_count = be_u32_at(*stsc, 4);
    if (!stsc_count) return std::nullopt;
    if (chunk_offsets.empty()) return std::nullopt;
    file.budget().keep(std::min<std::uint64_t>(*stsc_count, stsc->size() / 12));
    const SampleToChunk sample_to_chunk(*stsc, *stsc_count);

    const auto file_size = file.size().value_or(0);
    std::vector<ChapterMark> marks;
    std::size_t sample = 0;
    std::uint64_t elapsed = 0;
    // Stops when either the chunks or the sizes run out. Samples lie back to back inside a chunk,
    // so only its first offset comes from the table.
    for (std::size_t k = 0; k < chunk_offsets.size() && sample < sizes.size(); ++k) {
        // Chunk numbers in `stsc` count from 1, while `k` counts from 0.
        const std::uint32_t per_chunk = sample_to_chunk.samples_in(k + 1);
        std::uint64_t offset = chunk_offsets[k];
        for (std::uint32_t j = 0; j < per_chunk && sample < sizes.size(); ++j, ++sample) {
            const std::uint64_t size = sizes[sample];
            // The whole sample must be readable, as a full read of it would need; only
            // the length word and the title are actually loaded.
            if (size < 2 || size > max_payload_bytes || offset > file_size || file_size - offset < size) {
                return std::nullopt;
            }
            std::uint8_t length_word[2];
            if (!file.read_at(offset, length_word)) return std::nullopt;
            // A sample is a two-byte text length, then the text, possibly followed by other data.
            // The length is capped by the sample: a word of 20 in a 10-byte sample loads 8 bytes.
            const std::uint64_t text_length =
                std::min<std::uint64_t>((std::uint64_t{length_word[0]} << 8) | length_word[1], size - 2);
            file.budget().inflate(text_length);
            Bytes text(text_length);
            if (!file.read_at(offset + 2, text)) return std::nullopt;
            std::string title = decode_title(text);
            const auto first = title.find_first_not_of('\0');
            // Strips NUL characters at both ends but keeps inner ones. A title of nothing but NULs
            // becomes empty, and finish_marks later numbers it.
            title = first == std::string::npos ? std::string() : title.substr(first, title.find_last_not_of('\0') - first + 1);
            // A chapter starts at the sum of the durations before it: with a timescale of 600 and
            // 1200 units elapsed, 1200 * 1000 / 600 = 2000 ms.
            marks.push_back({std::move(title), elapsed * 1000u / *timescale});
            // Samples beyond the time table add no time, so they share a start and finish_marks
            // reduces them to one.
            elapsed += sample < deltas.size() ? deltas[sample] : 0;
            offset += size;
        }
    }
    if (marks.empty()) return std::nullopt;
    return marks;
}

}  // namespace

// `budget_` points into this object's own member, so `own_budget_` must stay declared before it,
// and copying the object would leave the pointer aimed at the source's budget.
BoxFile::BoxFile(const std::filesystem::path& path)
    : own_budget_(core::budget::WorkBudget::for_file(path, "Audio file")), budget_(&*own_budget_) {
    file_ = std::fopen(path.c_str(), "rb");
    if (!file_) return;
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec) size_ = size;
}

BoxFile::BoxFile(const std::filesystem::path& path, core::budget::WorkBudget& budget) : budget_(&budget) {
    file_ = std::fopen(path.c_str(), "rb");
    if (!file_) return;
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    // If the size cannot be determined it stays absent, and the chapter and channel readers treat
    // that like a file that did not open.
    if (!ec) size_ = size;
}

BoxFile::~BoxFile() {
    if (file_) std::fclose(file_);
}

bool BoxFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    if (!file_) return false;
    // A larger offset would not fit the signed type that the seek takes.
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
    if (fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
    // An empty read succeeds once the seek does, so a box without payload is returned as an empty
    // buffer and not as a failure.
    if (out.empty()) return true;
    return std::fread(out.data(), 1, out.size(), file_) == out.size();
}

std::optional<std::uint32_t> be_u32_at(std::span<const std::uint8_t> bytes, std::size_t position) {
    // The first test keeps `position + 3` from wrapping. Four bytes can be read at position 0
    // only.
    if (position > SIZE_MAX - 3 || position + 3 >= bytes.size()) return std::nullopt;
    return (std::uint32_t{bytes[position]} << 24) | (std::uint32_t{bytes[position + 1]} << 16) |
           (std::uint32_t{bytes[position + 2]} << 8) | std::uint32_t{bytes[position + 3]};
}

std::optional<std::uint64_t> be_u64_at(std::span<const std::uint8_t> bytes, std::size_t position) {
    if (position > SIZE_MAX - 7 || position + 7 >= bytes.size()) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | bytes[position + i];
    return value;
}

// Searches the sibling boxes laid out in [start, end) without descending into them, and returns
// the payload of the first with this type. `start` must be at a box header. A box of size 50 at
// offset 100 gives [108, 150).
std::optional<Range> find_box(BoxFile& file, std::uint64_t start, std::uint64_t end, std::string_view type) {
    if (start > UINT64_MAX - 8 || start + 8 > end) return std::nullopt;
    std::uint64_t position = start;
    // Every step moves past a box of at least its header's length, so the walk ends.
    while (true) {
        file.budget().work();
        std::uint8_t header[8];
        if (!file.read_at(position, header)) return std::nullopt;
        std::uint64_t size = *be_u32_at(header, 0);
        std::uint64_t header_length = 8;
        // Size 1 means that a 64-bit size follows the type, making the header 16 bytes; size 0
        // means the box runs to the end of the range.
        if (size == 1) {
            std::uint8_t large[8];
            if (!file.read_at(position + 8, large)) return std::nullopt;
            size = *be_u64_at(large, 0);
            header_length = 16;
        } else if (size == 0) {
            size = end - position;
        }
        // A size smaller than the header could leave the walk stuck or reading inside the same
        // box.
        if (size < header_length) return std::nullopt;
        if (size > UINT64_MAX - position) return std::nullopt;
        const std::uint64_t box_end = position + size;
        if (std::string_view(reinterpret_cast<const char*>(header + 4), 4) == type) {
            // A box claiming more than its parent has is cut at the parent's end. With a long
            // header the start can then lie beyond the end, which Range::empty covers.
            return Range{position + header_length, std::min(box_end, end)};
        }
        if (box_end > UINT64_MAX - 8 || box_end + 8 > end) return std::nullopt;
        position = box_end;
    }
}

std::optional<std::vector<std::uint8_t>> read_range(BoxFile& file, std::uint64_t start, std::uint64_t end) {
    const std::uint64_t length = end > start ? end - start : 0;
    // The cap and the budget both come before the allocation, so a false size in the file cannot
    // by itself claim the memory. A reversed range counts as length zero.
    if (length > max_payload_bytes) return std::nullopt;
    file.budget().inflate(length);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    if (!file.read_at(start, bytes)) return std::nullopt;
    return bytes;
}

std::vector<AudiobookChapterInfo> finish_marks(std::vector<ChapterMark> marks,
                                               std::optional<std::uint64_t> movie_duration_ms) {
    // Stability decides which of several marks with one start survives: the first in stored order.
    // B at 5000, A at 0 and C at 5000 with a movie of 9000 ms give A 0 to 5000 and B 5000 to 9000.
    std::stable_sort(marks.begin(), marks.end(),
                     [](const ChapterMark& a, const ChapterMark& b) { return a.start_ms < b.start_ms; });
    std::vector<ChapterMark> kept;
    kept.reserve(marks.size());
    for (auto& mark : marks) {
        if (!kept.empty() && kept.back().start_ms == mark.start_ms) continue;
        kept.push_back(std::move(mark));
    }
    std::vector<AudiobookChapterInfo> chapters;
    chapters.reserve(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const std::uint64_t start = kept[i].start_ms;
        // The last chapter keeps this end, and so a duration of zero, when the movie duration is
        // unknown or not after its start.
        std::uint64_t end = start;
        if (i + 1 < kept.size()) {
            end = kept[i + 1].start_ms;
        } else if (movie_duration_ms && *movie_duration_ms > start) {
            end = *movie_duration_ms;
        }
        std::string title(json::trim_unicode_whitespace(kept[i].title));
        // Numbered by place in the sorted, reduced list, so "Chapter N" agrees with `index` + 1.
        if (title.empty()) title = "Chapter " + std::to_string(i + 1);
        AudiobookChapterInfo chapter;
        chapter.index = static_cast<std::int32_t>(i);
        chapter.title = std::move(title);
        chapter.start_time_ms = static_cast<std::int64_t>(start);
        chapter.end_time_ms = static_cast<std::int64_t>(end);
        chapter.duration_ms = chapter.end_time_ms - chapter.start_time_ms;
        chapters.push_back(std::move(chapter));
    }
    return chapters;
}

std::optional<std::vector<AudiobookChapterInfo>> read_chapters(const std::filesystem::path& path) {
    auto budget = core::budget::WorkBudget::for_file(path, "Audio file");
    return read_chapters(path, budget);
}

std::optional<std::vector<AudiobookChapterInfo>> read_chapters(const std::filesystem::path& path,
                                                               core::budget::WorkBudget& budget) {
    BoxFile file(path, budget);
    if (!file.is_open() || !file.size()) return std::nullopt;
    auto moov = find_box(file, 0, *file.size(), "moov");
    if (!moov) return std::nullopt;
    // Optional: without it only the last chapter's end is affected.
    const auto duration = movie_duration_ms(file, *moov);

    auto marks = read_nero(file, *moov);
    if (!marks) {
        const auto tracks = list_tracks(file, *moov);
        if (tracks.empty()) return std::nullopt;
        const auto chapter_track = choose_chapter_track(file, tracks);
        if (!chapter_track) return std::nullopt;
        marks = read_text_track(file, *chapter_track);
        if (!marks) return std::nullopt;
    }
    auto chapters = finish_marks(std::move(*marks), duration);
    // A returned list therefore has at least one chapter, and callers need not test for an empty
    // one.
    if (chapters.empty()) return std::nullopt;
    return chapters;
}

}  // namespace folioark::media::mp4_chapters
