#pragma once
// Finding the chapters of an EPUB or KEPUB in reading order: the package document through
// "META-INF/container.xml", the spine with each item's path inside the archive, and hrefs in
// the one form that comparisons use. The callers open the archive and decide what a failure
// means; failures are EpubUtilError with a displayable text.

#include "media/zip/zip_archive.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::service::kobo::epub_util {

class EpubUtilError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct SpineItem {
    std::string href;  // the manifest href, normalised, relative to the package's folder
    std::string path;  // the entry path inside the archive
    bool operator==(const SpineItem&) const = default;
};

// The entry's content as UTF-8 text (invalid sequences become U+FFFD); nothing when the
// archive has no entry of exactly that name.
std::optional<std::string> read_zip_entry_text(const media::zip::ZipArchive& archive, std::string_view name);

// The package document's path as the container names it.
std::string find_opf_path(const media::zip::ZipArchive& archive);

// The spine in order, each item resolved against the package document's folder.
std::vector<SpineItem> read_spine(std::string_view opf_text, std::string_view opf_path);

// Fragment cut, "\" as "/", percent escapes decoded when the result is UTF-8.
std::string normalize_href(std::string_view href);
// normalize_href without leading "/".
std::string normalize_entry_path(std::string_view href);

}  // namespace folioark::service::kobo::epub_util
