/*
 * Turns a comic archive into metadata and a decoded cover, taking a route chosen by the detected
 * archive kind. ZIP files are handled here: one pass over the entries gathers the ComicInfo.xml
 * text and the possible pages, then a cover is chosen, read and decoded. RAR and 7z work is left
 * to the rar_ and sevenzip_ functions, run inside wrappers that turn ArchiveError into MediaError.
 * The routes meet again in metadata_from and decode_cover. ComicInfo.xml that does not parse fails
 * the call, whereas a cover that does not decode is logged and left out.
 */
#include "media/cbx/cbx_processor.hpp"
#include "media/image/image_decoder.hpp"

#include <algorithm>
#include "media/processor/shown_path.hpp"

#include "media/cbx/cbx_archive.hpp"
#include "media/cbx/comic_book.hpp"
#include "media/cbx/comic_reader.hpp"
#include "media/processor/file_check.hpp"
#include "media/zip/zip_archive.hpp"
#include "platform/log/log.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

namespace folioark::media::cbx {
namespace {

using cbx_archive::ArchiveKind;
using processor::ExtractedMetadata;
using processor::MediaError;

constexpr std::string_view kCbxProcessorTarget = "folioark_media::processor::cbx";

// Being noreturn lets extract_metadata and process end on this call without a return value. The
// path is converted lossily because a file name need not be valid UTF-8.
[[noreturn]] void unrecognized(const std::filesystem::path& path) {
    throw MediaError::unsupported_format("Unrecognized CBX container: " + text::utf8_lossy(path.string()));
}

// Without a ComicInfo.xml the result holds just a title taken from the file name, and that same
// fallback fills in when the XML gives no title.
ExtractedMetadata metadata_from(const std::optional<std::string>& comic_info, const std::filesystem::path& path) {
    ExtractedMetadata out;
    if (comic_info) {
        // A budget made for the parse alone; what reading the archive has cost is not carried over
        // into it.
        auto budget = core::budget::WorkBudget::for_file(path, "Archive");
        try {
            out = to_extracted_metadata(processor::within_budget([&] { return parse_comic_info(*comic_info, budget); }));
        } catch (const ComicInfoError& e) {
            // Malformed XML is reported and not treated as absent, so the caller does not get a
            // bare file-name title for a comic that has metadata.
            throw MediaError::parse(e.what());
        }
    }
    if (!out.title) out.title = processor::file_stem(path);
    return out;
}

std::optional<processor::DecodedImage> decode_cover(const std::optional<std::string>& bytes,
                                                   const std::filesystem::path& path, std::string_view warning) {
    // No bytes is a normal input, meaning that no cover was found or that reading it was already
    // given up, so callers pass their result straight in and nothing more is logged.
    if (!bytes) return std::nullopt;
    try {
        // Decoded within what a read of the comic may cost, shrunk as its cover will be.
        auto budget = core::budget::WorkBudget::for_file(path, "Archive");
        return image::decode({reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()}, budget,
                             image::cover_limits());
    } catch (const image::DecodeError& e) {
        // A damaged picture costs only the cover, so process can still return its metadata. The
        // budget case below ends the same way, which makes a picture too costly to decode equal to
        // one that is broken.
        log::warn(kCbxProcessorTarget, warning, {{"path", processor::shown_path(path)}, {"error", e.what()}});
        return std::nullopt;
    } catch (const core::budget::BudgetExceeded& e) {
        log::warn(kCbxProcessorTarget, warning, {{"path", processor::shown_path(path)}, {"error", e.what()}});
        return std::nullopt;
    }
}

// Only ArchiveError is translated; other exceptions pass through unchanged. Prefixes add up, so a
// failed open reads "Invalid CBR/RAR: Cannot open RAR: " followed by libarchive's text.
template <typename Fn>
auto rar(Fn&& fn) {
    try {
        return fn();
    } catch (const cbx_archive::ArchiveError& e) {
        throw MediaError::parse(std::string("Invalid CBR/RAR: ") + e.what());
    }
}

// The 7z counterpart of rar(). The work comes as a callable because it has to run inside the try
// block for its errors to be caught.
template <typename Fn>
auto sevenzip(Fn&& fn) {
    try {
        return fn();
    } catch (const cbx_archive::ArchiveError& e) {
        throw MediaError::parse(std::string("Invalid CB7/7z: ") + e.what());
    }
}

// ---- ZIP ----

zip::ZipArchive open_zip(const std::filesystem::path& path) {
    // Kept outside the try block so that its failure keeps its own kind and is not reported as an
    // invalid ZIP.
    processor::check_readable(path);
    try {
        return zip::ZipArchive::open(path);
    } catch (const zip::ZipError& e) {
        throw MediaError::parse(std::string("Invalid CBZ/ZIP: ") + e.what());
    }
}

// An entry whose record cannot be read fails the whole pass; it is not stepped over.
zip::EntryInfo zip_entry(const zip::ZipArchive& archive, std::size_t index) {
    try {
        return archive.entry(index);
    } catch (const zip::ZipError& e) {
        throw MediaError::parse(std::string("ZIP entry error: ") + e.what());
    }
}

// ZIP marks a directory by a trailing slash in its name. A trailing backslash counts too, since
// these names have not been normalised. The empty test comes first because back() on an empty
// string is undefined.
bool zip_is_directory(const zip::EntryInfo& entry) {
    return !entry.name.empty() && (entry.name.back() == '/' || entry.name.back() == '\\');
}

std::string read_zip_comic_info(const zip::ZipArchive& archive, std::size_t index) {
    try {
        const auto bytes = archive.read_entry(index);
        std::string text(bytes.begin(), bytes.end());
        // Invalid UTF-8 is an error here, unlike in entry names, where cbx_archive.cpp replaces
        // the bad bytes.
        if (auto error = text::utf8_error(text)) throw MediaError::parse("Failed to read ComicInfo.xml: " + *error);
        return text;
    } catch (const zip::ZipError& e) {
        throw MediaError::parse(std::string("Failed to read ComicInfo.xml: ") + e.what());
    }
}

struct ZipPass {
    // Empty when the text was not asked for as well as when no entry matched.
    std::optional<std::string> comic_info;
    // In archive order; zip_cover_name puts them into page order.
    std::vector<std::string> candidates;
};

// One visit of every entry: the first ComicInfo.xml's text (when wanted) and the page
// candidates' names.
ZipPass zip_pass(const zip::ZipArchive& archive, bool want_comic_info, bool want_candidates) {
    ZipPass pass;
    const std::size_t count = archive.entry_count();
    for (std::size_t i = 0; i < count; ++i) {
        const auto entry = zip_entry(archive, i);
        // Once a text is held, later entries of that kind are not read, so the first one in the
        // archive wins.
        if (want_comic_info && !pass.comic_info && is_comic_info_entry(entry.name)) {
            pass.comic_info = read_zip_comic_info(archive, i);
            // With metadata alone wanted, the remaining entries are not visited. A bad record
            // further on therefore goes unnoticed by extract_metadata, while process, which needs
            // the candidates, runs into it.
            if (!want_candidates) break;
        }
        if (want_candidates && may_be_page(entry.name, zip_is_directory(entry))) pass.candidates.push_back(entry.name);
    }
    return pass;
}

// Tells read_zip_cover whether a cover entry that cannot be found or opened is a warning or an
// error.
enum class CoverStep { Process, ExtractCover };

// The leading bytes of an entry; nothing when it cannot be opened or read.
std::optional<std::string> zip_leading_bytes(const zip::ZipArchive& archive, const std::string& name) {
    // Failures give nothing instead of throwing because this only probes a candidate:
    // zip_cover_name then goes on to the next name.
    try {
        const auto index = archive.find(name);
        if (!index) return std::nullopt;
        auto stream = archive.open_entry(*index);
        std::string out(image::picture_signature_bytes, '\0');
        std::size_t got = 0;
        // One read may deliver less than was asked for, so the loop goes on until the buffer is
        // full or a read gives 0. An entry of 5 bytes leaves `got` at 5, and the resize drops the
        // zero padding, which would otherwise pass for content.
        while (got < out.size()) {
            const std::size_t n =
                stream->read({reinterpret_cast<std::uint8_t*>(out.data()) + got, out.size() - got});
            if (n == 0) break;
            got += n;
        }
        out.resize(got);
        return out;
    } catch (const zip::ZipError&) {
        return std::nullopt;
    }
}

// The cover among the entries that may be pages: the first page in page order (is_page).
std::optional<std::string> zip_cover_name(const zip::ZipArchive& archive, std::vector<std::string> candidates) {
    // Stable, so names that compare equal keep their archive order and the same file yields the
    // same cover each time.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const std::string& a, const std::string& b) { return compare_page_names(a, b) < 0; });
    for (const auto& name : candidates) {
        // A picture's name makes it the cover whatever it holds (a damaged one is a warning);
        // any other name is looked into.
        if (is_image_entry(name)) return name;
        const auto leading = zip_leading_bytes(archive, name);
        // The name only made this a candidate; is_page settles it with the leading bytes. An entry
        // that could not be read is passed over.
        if (leading && is_page(name, *leading)) return name;
    }
    return std::nullopt;
}

// The chosen cover's bytes. An entry that cannot be found or opened is a warning in
// `process` and an error of `extract_cover`; damaged content fails with Io; content over
// the whole-entry cap is refused with a warning and gives no cover.
std::optional<std::string> read_zip_cover(const zip::ZipArchive& archive, const std::string& name,
                                          const std::filesystem::path& path, CoverStep step) {
    // With ExtractCover this throws and does not return; with Process it logs and yields no cover,
    // so the metadata already built survives.
    auto not_got = [&](const std::string& error) -> std::optional<std::string> {
        if (step == CoverStep::ExtractCover) throw MediaError::parse("ZIP entry error: " + error);
        log::warn(kCbxProcessorTarget, "Failed to read CBZ cover entry", {{"path", processor::shown_path(path)}, {"error", error}});
        return std::nullopt;
    };
    // The pass kept names, not indexes, so the entry has to be looked up again.
    const auto index = archive.find(name);
    if (!index) return not_got("entry not found: " + name);
    // Declared outside the try block so that opening and reading are guarded separately: a failed
    // open goes to not_got, a failed read to the handlers further down.
    std::unique_ptr<zip::EntryStream> stream;
    try {
        stream = archive.open_entry(*index);
    } catch (const zip::ZipError& e) {
        return not_got(e.what());
    }
    try {
        const auto bytes = zip::ZipArchive::read_all(*stream);
        return std::string(bytes.begin(), bytes.end());
    } catch (const zip::EntryTooLarge& e) {
        // Handled ahead of the general ZipError, so an oversized cover is merely left out, in both
        // steps, and does not fail the call.
        log::warn(kCbxProcessorTarget, "Failed to read CBZ cover entry", {{"path", processor::shown_path(path)}, {"error", e.what()}});
        return std::nullopt;
    } catch (const zip::ZipError& e) {
        // Thrown in both steps: in process it also discards the metadata gathered before the cover
        // was read.
        throw MediaError::io(e.what());
    }
}

}  // namespace

// Takes the ComicInfo by value so its fields can be moved out. The copy is field by field, so a
// field added to both types stays empty in the result until it gets a line here.
ExtractedMetadata to_extracted_metadata(ComicInfo info) {
    ExtractedMetadata out;
    out.title = std::move(info.title);
    out.description = std::move(info.description);
    out.publisher = std::move(info.publisher);
    out.language = std::move(info.language);
    out.series_name = std::move(info.series_name);
    out.series_number = info.series_number;
    out.authors = std::move(info.authors);
    out.categories = std::move(info.categories);
    out.tags = std::move(info.tags);
    out.published_date = std::move(info.published_date);
    out.page_count = info.page_count;
    out.isbn_13 = std::move(info.isbn_13);
    out.issue_number = std::move(info.issue_number);
    out.volume = std::move(info.volume);
    out.story_arc = std::move(info.story_arc);
    out.reading_direction = std::move(info.reading_direction);
    return out;
}

ExtractedMetadata CbxProcessor::extract_metadata(const std::filesystem::path& path) const {
    switch (cbx_archive::detect_archive_type(path)) {
        case ArchiveKind::Zip: {
            const auto archive = open_zip(path);
            // Asking for the ComicInfo.xml alone lets the pass end as soon as it is found.
            return metadata_from(zip_pass(archive, true, false).comic_info, path);
        }
        // Only the archive work runs inside rar(); metadata_from is outside it, so its own errors
        // do not get the "Invalid CBR/RAR" prefix.
        case ArchiveKind::Rar: return metadata_from(rar([&] { return rar_comic_info(path); }), path);
        case ArchiveKind::SevenZip: return metadata_from(sevenzip([&] { return sevenzip_comic_info(path); }), path);
        case ArchiveKind::Unknown: break;
    }
    unrecognized(path);
}

std::optional<processor::DecodedImage> CbxProcessor::extract_cover(const std::filesystem::path& path) const {
    switch (cbx_archive::detect_archive_type(path)) {
        case ArchiveKind::Zip: {
            const auto archive = open_zip(path);
            // The ComicInfo.xml is not read here, so a damaged one does not keep the cover from
            // being extracted.
            auto pass = zip_pass(archive, false, true);
            const auto chosen = zip_cover_name(archive, std::move(pass.candidates));
            if (!chosen) return std::nullopt;
            return decode_cover(read_zip_cover(archive, *chosen, path, CoverStep::ExtractCover), path,
                                "Failed to decode CBZ cover");
        }
        case ArchiveKind::Rar:
            // The parts object is a temporary that lives until the whole expression ends, so the
            // reference to its cover bytes stays valid throughout the decode.
            return decode_cover(rar([&] { return rar_cover(path); }).cover_bytes, path, "Failed to decode CBR cover");
        case ArchiveKind::SevenZip:
            return decode_cover(sevenzip([&] { return sevenzip_cover(path); }).cover_bytes, path, "Failed to decode CB7 cover");
        case ArchiveKind::Unknown: break;
    }
    // An unknown container simply has no cover here, whereas extract_metadata and process throw
    // for it.
    return std::nullopt;
}

processor::ProcessedMedia CbxProcessor::process(const std::filesystem::path& path) const {
    switch (cbx_archive::detect_archive_type(path)) {
        case ArchiveKind::Zip: {
            const auto archive = open_zip(path);
            // Gathers both parts in one visit of the entries, where calling extract_metadata and
            // extract_cover in turn would open and walk the archive twice.
            auto pass = zip_pass(archive, true, true);
            // Metadata comes first, so a ComicInfo.xml that does not parse ends the call before
            // any effort goes into the cover.
            processor::ProcessedMedia out{metadata_from(pass.comic_info, path), std::nullopt};
            if (const auto chosen = zip_cover_name(archive, std::move(pass.candidates))) {
                out.cover = decode_cover(read_zip_cover(archive, *chosen, path, CoverStep::Process), path,
                                         "Failed to decode CBZ cover");
            }
            return out;
        }
        case ArchiveKind::Rar: {
            // One call supplies both the text and the cover bytes; its archive errors end the
            // call, while a cover that fails to decode leaves `out.cover` empty.
            const auto parts = rar([&] { return rar_process(path); });
            processor::ProcessedMedia out{metadata_from(parts.comic_info, path), std::nullopt};
            out.cover = decode_cover(parts.cover_bytes, path, "Failed to decode CBR cover");
            return out;
        }
        case ArchiveKind::SevenZip: {
            const auto parts = sevenzip([&] { return sevenzip_process(path); });
            processor::ProcessedMedia out{metadata_from(parts.comic_info, path), std::nullopt};
            out.cover = decode_cover(parts.cover_bytes, path, "Failed to decode CB7 cover");
            return out;
        }
        case ArchiveKind::Unknown: break;
    }
    unrecognized(path);
}

}  // namespace folioark::media::cbx
