#pragma once
// Placing a Kobo device's highlights in the book's EPUB: each highlighted text is searched in
// the text of its chapter (white space compared loosely, block boundaries as spaces) and the
// occurrence becomes an EPUB CFI range. The span map of the converted KEPUB and the chapter
// progress only choose between several occurrences. A highlight that cannot be placed gets
// nothing; the batch as a whole never fails.

#include "service/kobo/bookmark_location.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::service::kobo::annotation_anchor {

struct AnchorRequest {
    std::optional<double> chapter_progress;  // a fraction, or a percentage when above 1
    std::string chapter_filename;
    std::string text;
    std::optional<std::string> span_id;
};

// One CFI range per request, in order. Blocking (archive and text work).
std::vector<std::optional<std::string>> anchor_annotations(const std::filesystem::path& epub_path,
                                                           const bookmark_location::SpanMap* span_map,
                                                           const std::vector<AnchorRequest>& requests);

// The span id after the last "#" of a device location path, backslashes removed.
std::optional<std::string> span_id_from_path(std::string_view path);

// "/{}" per step.
std::string format_steps(const std::vector<std::uint32_t>& steps);

}  // namespace folioark::service::kobo::annotation_anchor
