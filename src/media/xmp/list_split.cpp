/*
 * Cuts a string at commas and semicolons into a bounded list of names.
 */
#include "media/xmp/list_split.hpp"

#include "media/processor/name_list.hpp"
#include "platform/json/text_util.hpp"

namespace folioark::media {

std::vector<std::string> split_list(std::string_view text) {
    processor::NameList items;
    std::size_t start = 0;
    while (start <= text.size() && !items.full()) {
        const auto end = text.find_first_of(",;", start);
        const auto piece = json::trim_unicode_whitespace(text.substr(start, end == std::string_view::npos ? text.npos : end - start));
        // A trailing separator leaves start equal to text.size(); the piece is then empty and is
        // dropped here, so "a; b," gives a and b.
        if (!piece.empty() && piece.size() <= max_list_item_bytes) items.add(piece);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return items.take();
}

}  // namespace folioark::media
