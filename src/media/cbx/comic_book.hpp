#pragma once
// The rules a comic book is read by: which entries are pages, which one is the cover,
// the natural page order, and the fields of ComicInfo.xml.

#include "core/budget/work_budget.hpp"
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace folioark::media::cbx {

// Lower-cased name ends with .jpg, .jpeg, .png, .gif, .bmp or .webp.
bool is_image_entry(std::string_view name);
// macOS resource folders, hidden files and folders, AppleDouble files, .DS_Store.
bool is_junk_entry(std::string_view name);
// ComicInfo.xml at the root or in any folder, any letter case, "\" or "/".
bool is_comic_info_entry(std::string_view name);
// Stem starts with "cover" or "front", or is "folder" (stems under 5 characters never are).
bool is_cover_like_name(std::string_view name);
// Not a directory, an image, not junk.
bool is_page_candidate(std::string_view name, bool is_directory);
// An entry that may be a page: a file, neither junk nor ComicInfo.xml, whatever it is named.
// Whether it is a page is told by its leading bytes (is_page_content), the same on every road.
bool may_be_page(std::string_view name, bool is_directory);
// The entry's leading bytes are those of a picture format the decoder takes.
bool is_page_content(std::string_view leading);
// A page, on every road that takes comic pages (the cover pick, the Kobo conversion): an entry
// that may be one and is named as a picture (whose bytes then tell its format, or that it is
// damaged), or whose leading bytes are a picture's whatever it is named (a TIFF or AVIF page).
bool is_page(std::string_view name, std::string_view leading);

using SortChunk = std::variant<std::string, std::uint64_t>;
std::vector<SortChunk> natural_sort_key(std::string_view name);

// Negative when a comes before b, 0 when equal in the order, positive otherwise.
int compare_page_names(std::string_view a, std::string_view b);

// Index of the cover among the names (first in page order, the earliest stored among
// equals); nothing for an empty list.
std::optional<std::size_t> choose_cover(const std::vector<std::string>& names);

// The fields a ComicInfo.xml gives.
struct ComicInfo {
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> publisher;
    std::optional<std::string> language;
    std::optional<std::string> series_name;
    std::optional<double> series_number;
    std::vector<std::string> authors;
    std::vector<std::string> categories;
    std::vector<std::string> tags;
    std::optional<std::string> published_date;
    std::optional<std::int32_t> page_count;
    std::optional<std::string> isbn_13;
    std::optional<std::string> issue_number;
    std::optional<std::string> volume;
    std::optional<std::string> story_arc;
    std::optional<std::string> reading_direction;
};

// The text is not well-formed XML or carries a document type declaration; what() is
// "Invalid ComicInfo.xml: " and the XML reader's description.
class ComicInfoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A document past the read's budget throws BudgetExceeded.
ComicInfo parse_comic_info(std::string_view text, core::budget::WorkBudget& budget);

}  // namespace folioark::media::cbx
