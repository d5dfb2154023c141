/*
 * Walks RAR and 7z comics and collects the ComicInfo text, the cover or both, the cover passes
 * filling a ComicParts. The callbacks of such a walk share that object: improves tests an entry by
 * name before its content is read, and consider_page then tests the bytes and replaces the kept
 * cover. Both use compare_page_names, so the kept page only moves towards the front of page order.
 * The 7z walks also run under a budget made from the archive's path.
 */
#include "media/cbx/comic_reader.hpp"

#include <vector>

#include "media/cbx/cbx_archive.hpp"
#include "media/cbx/comic_book.hpp"
#include "platform/json/text_util.hpp"

namespace folioark::media::cbx {
namespace {

using cbx_archive::EntryContent;
using cbx_archive::SevenZipEntry;
using cbx_archive::WalkStep;

std::optional<std::string> valid_text(std::optional<std::string> bytes) {
    if (!bytes || !json::is_valid_utf8(*bytes)) return std::nullopt;
    return bytes;
}

// Keeps the best page found so far: an entry that may be a page, comes before the kept one in
// page order and whose bytes are a picture. One candidate's bytes are held at a time.
void consider_page(ComicParts& parts, std::string_view name, std::optional<std::string> bytes) {
    // Missing bytes drop the entry and leave the kept page in place. The comparison below uses >=,
    // so of two names equal in the order the one met first stays.
    if (!bytes || !is_page(name, *bytes)) return;
    if (parts.cover_name && compare_page_names(name, *parts.cover_name) >= 0) return;
    parts.cover_name = std::string(name);
    parts.cover_bytes = std::move(bytes);
}

// Tells by name alone whether an entry could replace the kept page, which spares reading one that
// cannot. It is no promise: consider_page may still refuse the bytes.
bool improves(const ComicParts& parts, std::string_view name) {
    return may_be_page(name, false) && (!parts.cover_name || compare_page_names(name, *parts.cover_name) < 0);
}

}  // namespace

std::optional<std::string> rar_comic_info(const std::filesystem::path& path) {
    for (const auto& name : cbx_archive::list_rar_entries(path)) {
        if (is_comic_info_entry(name)) return valid_text(cbx_archive::read_rar_entry(path, name));
    }
    return std::nullopt;
}

ComicParts rar_cover(const std::filesystem::path& path) {
    ComicParts parts;
    // Both callbacks hold parts by reference, so a page once kept narrows what the filter lets
    // through afterwards.
    cbx_archive::read_rar_entries(
        path, cbx_archive::max_entry_size, [&](std::string_view name) { return improves(parts, name); },
        [&](cbx_archive::ExtractedEntry entry) { consider_page(parts, entry.name, std::move(entry.content)); });
    return parts;
}

ComicParts rar_process(const std::filesystem::path& path) {
    ComicParts parts;
    cbx_archive::read_rar_entries(
        path, cbx_archive::max_entry_size,
        [&](std::string_view name) { return (is_comic_info_entry(name) && !parts.comic_info) || improves(parts, name); },
        [&](cbx_archive::ExtractedEntry entry) {
            if (is_comic_info_entry(entry.name)) {
                // Invalid UTF-8 leaves comic_info empty, so the filter can still let a later
                // ComicInfo entry in; the first valid text stays.
                if (!parts.comic_info && json::is_valid_utf8(entry.content)) parts.comic_info = std::move(entry.content);
            } else {
                consider_page(parts, entry.name, std::move(entry.content));
            }
        });
    return parts;
}

std::optional<std::string> sevenzip_comic_info(const std::filesystem::path& path) {
    std::optional<std::string> text;
    auto budget = cbx_archive::archive_budget(path);
    cbx_archive::walk_7z(path, [&](const SevenZipEntry& entry, EntryContent& content) {
        if (!entry.is_directory && is_comic_info_entry(entry.name)) {
            if (auto read = valid_text(content.read_all())) text = std::move(read);
        }
        return WalkStep::Continue;
    }, &budget);
    return text;
}

ComicParts sevenzip_cover(const std::filesystem::path& path) {
    ComicParts parts;
    auto budget = cbx_archive::archive_budget(path);
    cbx_archive::walk_7z(path, [&](const SevenZipEntry& entry, EntryContent& content) {
        // Choosing and reading share one walk. Empty bytes and no bytes differ here: an empty
        // "01.jpg" is still a page by its name, while one over the limit is passed over.
        if (!entry.is_directory && improves(parts, entry.name)) {
            // An entry without content gives empty bytes; one over the size limit none.
            consider_page(parts, entry.name, entry.has_content ? content.read_all() : std::optional<std::string>(std::string()));
        }
        return WalkStep::Continue;
    }, &budget);
    return parts;
}

ComicParts sevenzip_process(const std::filesystem::path& path) {
    ComicParts parts;
    auto budget = cbx_archive::archive_budget(path);
    cbx_archive::walk_7z(path, [&](const SevenZipEntry& entry, EntryContent& content) {
        if (entry.is_directory) return WalkStep::Continue;
        // Metadata is tested first and is read whatever has been kept so far, as improves speaks
        // for pages only.
        if (is_comic_info_entry(entry.name)) {
            if (auto read = valid_text(content.read_all())) parts.comic_info = std::move(read);
        } else if (improves(parts, entry.name)) {
            consider_page(parts, entry.name, entry.has_content ? content.read_all() : std::optional<std::string>(std::string()));
        }
        return WalkStep::Continue;
    }, &budget);
    return parts;
}

}  // namespace folioark::media::cbx
