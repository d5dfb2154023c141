#pragma once
// Puts new metadata into a PDF document: Info dictionary entries and the catalog's XMP
// stream, saved whole to another file with every object number kept. What to write is the
// metadata writer's business; this module knows where it goes in the document.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::media::pdf {

// One Info dictionary entry: `key` without its slash ("Title"); `value` holds the string
// object's bytes, or nothing to remove the entry.
struct PdfInfoChange {
    std::string key;
    std::optional<std::string> value;
};

// Loads `source` whole, applies `info` in order to the Info dictionary (adding an empty one
// under the next free number when the trailer does not refer to one), stores `xmp_packet`
// as an uncompressed Metadata stream (under the number the catalog already refers to, else
// under the next free number, referred to by the catalog) and saves the document to
// `destination` (created or truncated).
// Throws MediaError: Parse "Invalid PDF: {}" when the file cannot be read or loaded or is
// encrypted, Parse "PDF save error: {}" when the save fails, Parse with the budget's text when the
// streams the library decodes for it pass the file's work budget ("PDF inflates past N bytes").
void save_with_metadata(const std::filesystem::path& source, const std::vector<PdfInfoChange>& info,
                        std::string_view xmp_packet, const std::filesystem::path& destination);

}  // namespace folioark::media::pdf
