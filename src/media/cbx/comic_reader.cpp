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

std::optional<std::string> chosen_cover(const std::vector<std::string>& names) {
    std::vector<std::string> candidates;
    for (const auto& name : names) {
        // Listed RAR names are files only.
        if (is_page_candidate(name, false)) candidates.push_back(name);
    }
    if (auto index = choose_cover(candidates)) return candidates[*index];
    return std::nullopt;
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
    parts.cover_name = chosen_cover(cbx_archive::list_rar_entries(path));
    if (parts.cover_name) parts.cover_bytes = cbx_archive::read_rar_entry(path, *parts.cover_name);
    return parts;
}

ComicParts rar_process(const std::filesystem::path& path) {
    ComicParts parts;
    parts.cover_name = chosen_cover(cbx_archive::list_rar_entries(path));
    const auto entries = cbx_archive::read_rar_entries(path, cbx_archive::max_entry_size, [&](std::string_view name) {
        return is_comic_info_entry(name) || (parts.cover_name && name == *parts.cover_name);
    });
    for (const auto& entry : entries) {
        if (is_comic_info_entry(entry.name)) {
            if (!parts.comic_info && json::is_valid_utf8(entry.content)) parts.comic_info = entry.content;
        } else if (!parts.cover_bytes) {
            parts.cover_bytes = entry.content;
        }
    }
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
    std::vector<std::string> candidates;
    cbx_archive::walk_7z(path, [&](const SevenZipEntry& entry, EntryContent&) {
        if (is_page_candidate(entry.name, entry.is_directory)) candidates.push_back(entry.name);
        return WalkStep::Continue;
    });
    ComicParts parts;
    const auto index = choose_cover(candidates);
    if (!index) return parts;
    parts.cover_name = candidates[*index];
    auto budget = cbx_archive::archive_budget(path);
    cbx_archive::walk_7z(path, [&](const SevenZipEntry& entry, EntryContent& content) {
        if (entry.is_directory || entry.name != *parts.cover_name) return WalkStep::Continue;
        // An entry without content gives empty bytes; one over the size limit none.
        parts.cover_bytes = entry.has_content ? content.read_all() : std::optional<std::string>(std::string());
        return WalkStep::Stop;
    }, &budget);
    return parts;
}

ComicParts sevenzip_process(const std::filesystem::path& path) {
    ComicParts parts;
    auto budget = cbx_archive::archive_budget(path);
    cbx_archive::walk_7z(path, [&](const SevenZipEntry& entry, EntryContent& content) {
        if (entry.is_directory) return WalkStep::Continue;
        if (is_comic_info_entry(entry.name)) {
            if (auto read = valid_text(content.read_all())) parts.comic_info = std::move(read);
        } else if (is_page_candidate(entry.name, false) &&
                   (!parts.cover_name || compare_page_names(entry.name, *parts.cover_name) < 0)) {
            // Only a candidate that improves on the kept one is decoded, and it replaces
            // the kept bytes, so one candidate's bytes are held at a time.
            if (auto bytes = entry.has_content ? content.read_all() : std::optional<std::string>(std::string())) {
                parts.cover_name = entry.name;
                parts.cover_bytes = std::move(bytes);
            }
        }
        return WalkStep::Continue;
    }, &budget);
    return parts;
}

}  // namespace folioark::media::cbx
