/*
 * Works out where the koboSpan anchors of a KEPUB lie and keeps the result as JSON beside the book
 * file's hash. ensure_span_map drives the work: it compares hashes, runs build_span_map as file
 * work, and stores a map that has at least one anchor. build_span_map follows the spine, finds the
 * archive entry for an href with find_zip_entry, and passes non-blank chapter text to scan_spans.
 * Both scales are byte based: an anchor's progress is relative to its own chapter, a chapter's
 * start and end are relative to the chapters found. Chapter order must stay spine order, because
 * the shares are running sums.
 */
#include "service/kobo/span_map.hpp"

#include "core/error/api_error.hpp"
#include "core/repository/kobo_span_map.hpp"
#include "platform/json/read.hpp"
#include "platform/json/write.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/file_work.hpp"
#include "platform/text/unicode.hpp"
#include "service/kobo/epub_util.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace folioark::service::kobo::span_map {

namespace {

namespace fs = std::filesystem;

// Vertical tab is not in this set, so it counts as part of a class word and does not separate
// attributes.
bool is_ascii_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the bytes A to Z change and the length stays the same, so an offset found in the copy is
// valid in the original text. find_attribute_value and scan_spans rely on this when they search
// the copy and cut from the original.
std::string ascii_lower_copy(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// Compares whole words, with case: "note koboSpan" matches, while "koboSpans" and "kobospan" do
// not. Trailing white space yields an empty last word, which matches nothing.
bool has_kobo_span_word(std::string_view cls) {
    std::size_t i = 0;
    while (i < cls.size()) {
        while (i < cls.size() && is_ascii_space(cls[i])) ++i;
        const std::size_t start = i;
        while (i < cls.size() && !is_ascii_space(cls[i])) ++i;
        if (cls.substr(start, i - start) == "koboSpan") return true;
    }
    return false;
}

// Unicode white space, for the unquoted attribute value's end.
std::size_t white_space_length(std::string_view text, std::size_t at) {
    std::size_t next = at;
    const int cp = text::next_code_point(text, next);
    // A negative code point counts as no white space, so such bytes stay part of the attribute
    // value. The length is in bytes, since white space outside ASCII takes several.
    return cp >= 0 && text::is_white_space(static_cast<char32_t>(cp)) ? next - at : 0;
}

}  // namespace

std::string to_json(const KoboSpanMap& map) { return json::write_json(map); }

std::optional<KoboSpanMap> from_json(std::string_view text) { return json::try_read_json<KoboSpanMap>(text); }

// The tag is searched in lower case but the value is cut from the original, so ids and class words
// keep their case. `name` is not lowered here, so a name with capitals would never match.
std::optional<std::string> find_attribute_value(std::string_view tag, std::string_view name) {
    const std::string lower = ascii_lower_copy(tag);
    const std::string needle = std::string(name) + "=";
    std::size_t from = 0;
    std::size_t at = std::string::npos;
    while (true) {
        at = lower.find(needle, from);
        if (at == std::string::npos) return std::nullopt;
        // The name must start the tag or follow white space. In `span data-id="x" id="a"` the
        // first "id=" is at offset 10 after a hyphen, so the search goes on from 11 and finds the
        // real one.
        if (at == 0 || is_ascii_space(lower[at - 1])) break;
        from = at + 1;
    }
    const std::size_t start = at + needle.size();
    // A tag that ends right after "=" has no value and gives nothing, whereas `id=""` gives an
    // empty string.
    if (start >= tag.size()) return std::nullopt;
    const char quote = tag[start];
    if (quote == '"' || quote == '\'') {
        const std::size_t close = tag.find(quote, start + 1);
        if (close == std::string_view::npos) return std::nullopt;
        return std::string(tag.substr(start + 1, close - start - 1));
    }
    std::size_t end = start;
    // An unquoted value ends at a slash, ">" or white space, so `id=kobo.1.1 class=x` gives
    // "kobo.1.1".
    while (end < tag.size() && tag[end] != '/' && tag[end] != '>' && white_space_length(tag, end) == 0) {
        std::size_t next = end;
        text::next_code_point(tag, next);
        // Steps by whole code points. The one-byte fallback guarantees progress when the decoder
        // does not advance; without it the loop could run forever.
        end = next > end ? next : end + 1;
    }
    return std::string(tag.substr(start, end - start));
}

// Walks the text tag by tag, so the markers come out in text order. `weight` is a divisor and must
// not be zero; build_span_map passes the text's size in bytes.
std::vector<SpanMarker> scan_spans(std::string_view text, double weight) {
    std::vector<SpanMarker> spans;
    const std::string lower = ascii_lower_copy(text);
    std::size_t p = 0;
    while (true) {
        const std::size_t i = lower.find("<span", p);
        if (i == std::string::npos) break;
        bool qualifies = false;
        // The character after "<span" must end the element name, so "<spanner>" is not taken for a
        // span. Such a tag is still skipped to its end before the search resumes.
        if (i + 5 < text.size()) {
            const char c = text[i + 5];
            qualifies = is_ascii_space(c) || c == '/' || c == '>';
        }
        // The end of the tag: ">" outside quoted attribute values.
        char quote = 0;
        std::size_t g = std::string::npos;
        for (std::size_t k = i; k < text.size(); ++k) {
            const char c = text[k];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                g = k;
                break;
            }
        }
        // A tag without an end leaves nothing reliable to scan, so the markers found up to here
        // are the result.
        if (g == std::string::npos) break;
        p = g + 1;
        if (!qualifies) continue;
        const std::string_view tag = text.substr(i + 1, g - i - 1);
        const auto cls = find_attribute_value(tag, "class");
        if (!cls || !has_kobo_span_word(*cls)) continue;
        auto id = find_attribute_value(tag, "id");
        if (!id || text::trim(*id).empty()) continue;
        // The position is that of the first byte after the tag, where the anchored text begins.
        // With ">" at byte 249 of a 1,000-byte chapter, p is 250 and the progress 0.25.
        spans.push_back({std::move(*id), static_cast<double>(p) / weight});
    }
    return spans;
}

std::optional<std::string> find_zip_entry(const media::zip::ZipArchive& archive, std::string_view href) {
    const std::string target = epub_util::normalize_entry_path(href);
    const std::string suffix = "/" + target;
    std::optional<std::string> kept;
    std::size_t kept_score = 0;
    for (std::size_t i = 0; i < archive.entry_count(); ++i) {
        auto info = archive.entry(i);
        if (!info.name.empty() && info.name.back() == '/') continue;
        const std::string n = epub_util::normalize_entry_path(info.name);
        std::size_t score;
        if (n == target) {
            // Zero beats any suffix match, whose score is the full name length and so at least 1.
            // For the href "ch1.xhtml", a name normalized to "OEBPS/ch1.xhtml" scores 15 and wins
            // over "backup/OEBPS/ch1.xhtml" with 22.
            score = 0;
        } else if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) {
            score = n.size();
        } else {
            continue;
        }
        if (!kept || score < kept_score) {
            // Keeps the name as the archive spells it, not the normalized form, because the caller
            // reads the entry by this name.
            kept = std::move(info.name);
            kept_score = score;
        }
    }
    return kept;
}

std::vector<SpanMapChapter> build_span_map(const fs::path& kepub) {
    std::error_code ec;
    if (!fs::is_regular_file(kepub, ec)) throw ApiError::bad_request(fmt::format("Invalid KEPUB file: {}", kepub.string()));
    {
        // Opened only to test access, so that a file that cannot be opened gets its own message
        // before the archive reader is tried.
        std::ifstream probe(kepub, std::ios::binary);
        if (!probe) throw ApiError::internal(fmt::format("Failed to open KEPUB: {}", std::strerror(errno)));
    }
    std::optional<media::zip::ZipArchive> archive;
    try {
        archive.emplace(media::zip::ZipArchive::open(kepub));
    } catch (const std::exception& e) {
        throw ApiError::internal(fmt::format("Failed to read KEPUB archive: {}", e.what()));
    }
    struct Found {
        std::string entry;
        std::uint64_t spine_index;
        double weight;
        std::vector<SpanMarker> spans;
    };
    std::vector<Found> found;
    try {
        const std::string opf_path = epub_util::find_opf_path(*archive);
        const auto opf = epub_util::read_zip_entry_text(*archive, opf_path);
        if (!opf) throw ApiError::internal(fmt::format("OPF entry missing: {}", opf_path));
        const auto spine = epub_util::read_spine(*opf, opf_path);
        for (std::size_t index = 0; index < spine.size(); ++index) {
            // A spine item without an entry or readable text is left out and adds no weight. The
            // others keep their original spine index, so the stored indexes can have gaps.
            const auto entry = find_zip_entry(*archive, spine[index].path);
            if (!entry) {
                log::debug(kTarget, "Skipping missing Kobo span chapter", {{"href", spine[index].path}});
                continue;
            }
            const auto text = epub_util::read_zip_entry_text(*archive, *entry);
            if (!text) continue;
            if (text::trim(*text).empty()) {
                // A blank chapter weighs 1, so it keeps a place in the map. With this, each found
                // chapter weighs at least 1 and the total used as divisor below cannot be zero.
                found.push_back({*entry, index, 1.0, {}});
                continue;
            }
            const double weight = static_cast<double>(text->size());
            found.push_back({*entry, index, weight, scan_spans(*text, weight)});
        }
    } catch (const epub_util::EpubUtilError& e) {
        throw ApiError::internal(e.what());
    }
    std::vector<SpanMapChapter> chapters;
    if (found.empty()) return chapters;
    double total = 0;
    for (const auto& f : found) total += f.weight;
    double running = 0;
    for (std::size_t k = 0; k < found.size(); ++k) {
        SpanMapChapter chapter;
        // Must come before the next line, which moves the entry name away.
        chapter.normalized_href = epub_util::normalize_entry_path(found[k].entry);
        chapter.source_href = std::move(found[k].entry);
        chapter.spine_index = found[k].spine_index;
        // Each chapter starts where the one before it ended. Weights 300, 1 and 699 give the
        // ranges 0 to 0.3, 0.3 to 0.301 and 0.301 to 1.
        chapter.global_start_progress = running / total;
        running += found[k].weight;
        chapter.global_end_progress = k + 1 == found.size() ? 1.0 : running / total;
        chapter.spans = std::move(found[k].spans);
        chapters.push_back(std::move(chapter));
    }
    return chapters;
}

// Returns without storing when the hash is blank, the stored hash matches, the file is gone or no
// anchor is found.
runtime::Task<void> ensure_span_map(const db::Database& db, const repository::book_file::BookFileRow& file,
                                    fs::path kepub, runtime::FileWorkFor requester) {
    if (!file.current_hash || text::trim(*file.current_hash).empty()) {
        log::debug(kTarget, "Skipping Kobo span map creation because current hash is missing", {{"book_file_id", file.id}});
        co_return;
    }
    const std::int64_t file_id = file.id;
    const std::string hash = *file.current_hash;
    const auto stored = co_await db.read([file_id](db::Connection& c) {
        return repository::kobo_span_map::find_file_hash(c, file_id);
    });
    if (stored && *stored == hash) co_return;
    auto build = [&kepub]() -> std::optional<std::vector<SpanMapChapter>> {
        std::error_code ec;
        // A file that has vanished by the time the job runs ends the work quietly; build_span_map
        // alone would throw a bad request for it.
        if (!fs::is_regular_file(kepub, ec)) return std::nullopt;
        return build_span_map(kepub);
    };
    auto chapters = co_await runtime::file_work(std::move(build), std::move(requester));
    if (!chapters) co_return;
    bool anchored = false;
    for (const auto& chapter : *chapters) anchored = anchored || !chapter.spans.empty();
    // One anchor in any chapter is enough. Since nothing is stored otherwise, a later call for the
    // same file builds the map again.
    if (!anchored) {
        log::debug(kTarget, "Artifact has no koboSpan anchors (kepubify fallback?); not storing a span map",
                   {{"book_file_id", file_id}});
        co_return;
    }
    std::string text;
    try {
        text = to_json(KoboSpanMap{std::move(*chapters)});
    } catch (const std::exception& e) {
        throw ApiError::internal(fmt::format("Failed to serialize span map: {}", e.what()));
    }
    // The hash written is the copy taken before the build, the same one that was compared with the
    // stored hash.
    co_await db.write([&](db::Connection& c) { repository::kobo_span_map::upsert(c, file_id, hash, text); });
}

}  // namespace folioark::service::kobo::span_map
