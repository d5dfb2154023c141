/*
 * Opens an EPUB as a ZIP archive, finds its package document and takes from it either the metadata
 * record or the decoded cover picture. The two class methods each make a budget for the file, open
 * the archive and hand both to the matching free function. Those functions look up the package
 * path, then read that entry as checked UTF-8; the cover path goes on through a manifest item to a
 * second entry. Trouble with the container or the package is thrown, while a cover that is absent,
 * unreadable or undecodable gives an empty result.
 */
#include "media/processor/epub_processor.hpp"
#include "media/processor/shown_path.hpp"

#include "media/opf/opf.hpp"
#include "media/processor/epub_metadata.hpp"
#include "media/processor/file_check.hpp"
#include "media/xml/xml_document.hpp"
#include "media/zip/zip_archive.hpp"
#include "platform/log/log.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

namespace folioark::media::processor {

namespace {

constexpr std::string_view kEpubProcessorTarget = "folioark_media::processor::epub";

// The readability check stands outside the try, so its own errors pass through unchanged; only a
// ZipError from opening the container gets the "Invalid EPUB/ZIP" prefix.
zip::ZipArchive open_epub(const std::filesystem::path& path) {
    check_readable(path);
    try {
        return zip::ZipArchive::open(path);
    } catch (const zip::ZipError& e) {
        throw MediaError::parse(std::string("Invalid EPUB/ZIP: ") + e.what());
    }
}

// Keeps the trailing slash so that a relative reference can simply be appended:
// "OEBPS/content.opf" gives "OEBPS/", and "content.opf" at the archive root gives an empty prefix.
// The result is a view into the argument, which must outlive it.
std::string_view base_directory(std::string_view package_path) {
    auto slash = package_path.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : package_path.substr(0, slash + 1);
}

// The content is looked at as well as the name, because an SVG may be stored under another
// extension. After an XML declaration the root can follow comments or a DOCTYPE, so "<svg" is
// searched for in the whole entry.
bool is_svg(std::string_view entry_name, const std::vector<std::uint8_t>& bytes) {
    const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (entry_name.ends_with(".svg") || data.starts_with("<svg")) return true;
    return data.starts_with("<?xml") && data.find("<svg") != std::string_view::npos;
}

// The manifest item holding the cover picture: the item named by <meta name="cover"> or
// marked cover-image, else the first image item whose id mentions a cover.
pugi::xml_node find_cover_item(const pugi::xml_document& doc) {
    std::optional<std::string> cover_id;
    // Tracked apart from cover_id: the first cover meta ends the search even when it has no
    // content attribute, and cover_id then stays empty.
    bool cover_meta_seen = false;
    xml::for_each_element(doc, [&](const pugi::xml_node& node) {
        if (cover_meta_seen || xml::local_name(node) != "meta") return;
        pugi::xml_attribute name = xml::attribute(node, "name");
        if (!name || std::string_view(name.value()) != "cover") return;
        cover_meta_seen = true;
        if (pugi::xml_attribute content = xml::attribute(node, "content")) cover_id = content.value();
    });
    pugi::xml_node found;
    // Both marks are tested in one pass, so when the id match and the cover-image item differ, the
    // one earlier in the document wins. The walk runs to its end; the test on found keeps the
    // first hit.
    xml::for_each_element(doc, [&](const pugi::xml_node& node) {
        if (found || xml::local_name(node) != "item") return;
        pugi::xml_attribute id = xml::attribute(node, "id");
        pugi::xml_attribute properties = xml::attribute(node, "properties");
        if ((cover_id && id && *cover_id == id.value()) ||
            (properties && std::string_view(properties.value()).find("cover-image") != std::string_view::npos)) {
            found = node;
        }
    });
    if (found) return found;
    // Weaker guess, reached only when neither mark matched. The media type must be an image, since
    // an id such as "cover" is just as likely to name the XHTML cover page.
    xml::for_each_element(doc, [&](const pugi::xml_node& node) {
        if (found || xml::local_name(node) != "item") return;
        pugi::xml_attribute id = xml::attribute(node, "id");
        pugi::xml_attribute media_type = xml::attribute(node, "media-type");
        if (text::to_lower(id ? id.value() : "").find("cover") != std::string::npos && media_type &&
            std::string_view(media_type.value()).starts_with("image/")) {
            found = node;
        }
    });
    return found;
}

}  // namespace

namespace epub {

std::vector<std::uint8_t> read_entry_bytes(const zip::ZipArchive& archive, std::string_view name, core::budget::WorkBudget& budget) {
    auto index = archive.find(name);
    if (!index) throw MediaError::parse("Missing entry '" + std::string(name) + "': No such file");
    // Declared outside the try blocks so that opening and reading can fail differently: a ZipError
    // while opening becomes Parse, one while reading becomes Io.
    std::unique_ptr<zip::EntryStream> stream;
    try {
        stream = archive.open_entry(*index);
    } catch (const zip::ZipError& e) {
        throw MediaError::parse("Missing entry '" + std::string(name) + "': " + e.what());
    }
    try {
        std::vector<std::uint8_t> bytes = zip::ZipArchive::read_all(*stream);
        budget.inflate(bytes.size());
        return bytes;
    } catch (const zip::ZipError& e) {
        throw MediaError::io(e.what());
    }
}

// The bytes are checked, not converted, so a package document in UTF-16 is rejected here, before
// the XML parser sees it.
std::string read_entry_text(const zip::ZipArchive& archive, std::string_view name, core::budget::WorkBudget& budget) {
    std::vector<std::uint8_t> bytes = read_entry_bytes(archive, name, budget);
    std::string text(bytes.begin(), bytes.end());
    if (auto error = text::utf8_error(text)) throw MediaError::parse("Invalid UTF-8: " + *error);
    return text;
}

ExtractedMetadata metadata_from_archive(const zip::ZipArchive& archive, core::budget::WorkBudget& budget) {
    const std::string package_path = opf::find_package_path(archive, budget);
    return read_package_metadata(read_entry_text(archive, package_path, budget), budget);
}

std::optional<DecodedImage> cover_from_archive(const zip::ZipArchive& archive, const std::filesystem::path& path,
                                               core::budget::WorkBudget& budget) {
    const std::string package_path = opf::find_package_path(archive, budget);
    const std::string package = read_entry_text(archive, package_path, budget);
    // The tree must live to the end of the function: item, href and the reference view below all
    // point into it.
    std::unique_ptr<pugi::xml_document> doc;
    try {
        // The DOCTYPE is removed first because a DTD that reaches the parser counts as a malformed
        // document.
        doc = xml::parse(opf::strip_doctype(package), budget);
    } catch (const xml::ParseError& e) {
        throw MediaError::parse(std::string("Invalid OPF XML: ") + e.what());
    }
    pugi::xml_node item = find_cover_item(*doc);
    if (!item) return std::nullopt;
    pugi::xml_attribute href = xml::attribute(item, "href");
    if (!href) return std::nullopt;
    // With the package at "OEBPS/content.opf", "images/c.jpg" names the entry
    // "OEBPS/images/c.jpg", while "/images/c.jpg" is taken from the archive root as
    // "images/c.jpg".
    const std::string_view reference = href.value();
    // References are used as written: no percent-decoding, no "." or ".." resolution, so a
    // reference cannot reach outside what the archive names literally.
    const std::string entry_name = reference.starts_with("/") ? std::string(reference.substr(1))
                                                               : std::string(base_directory(package_path)) + std::string(reference);
    std::vector<std::uint8_t> bytes;
    // A reference to a missing or damaged entry means a book without a cover, not a failed read.
    try {
        bytes = read_entry_bytes(archive, entry_name, budget);
    } catch (const MediaError&) {
        return std::nullopt;
    }
    if (is_svg(entry_name, bytes)) {
        log::warn(kEpubProcessorTarget, "Skipping SVG cover", {{"path", processor::shown_path(path)}});
        return std::nullopt;
    }
    // Running out of budget is caught here only for the decoding, so an overly costly picture is
    // logged and dropped. The same exception from the earlier steps leaves this function.
    try {
        return image::decode(bytes, budget, image::cover_limits());
    } catch (const image::DecodeError& e) {
        log::warn(kEpubProcessorTarget, "Failed to decode cover image", {{"path", processor::shown_path(path)}, {"error", e.what()}});
        return std::nullopt;
    } catch (const core::budget::BudgetExceeded& e) {
        log::warn(kEpubProcessorTarget, "Failed to decode cover image", {{"path", path.string()}, {"error", e.what()}});
        return std::nullopt;
    }
}

}  // namespace epub

ExtractedMetadata EpubProcessor::extract_metadata(const std::filesystem::path& path) const {
    auto budget = core::budget::WorkBudget::for_file(path, "EPUB");
    zip::ZipArchive archive = open_epub(path);
    // The lambda borrows archive and budget by reference, so both are locals that outlive the
    // call.
    return within_budget([&] { return epub::metadata_from_archive(archive, budget); });
}

std::optional<DecodedImage> EpubProcessor::extract_cover(const std::filesystem::path& path) const {
    auto budget = core::budget::WorkBudget::for_file(path, "EPUB");
    zip::ZipArchive archive = open_epub(path);
    return within_budget([&] { return epub::cover_from_archive(archive, path, budget); });
}

}  // namespace folioark::media::processor
