#include "core/models/enums.hpp"

#include "core/fuzzy/fuzzy.hpp"

#include <utility>

namespace folioark::core::models::enums {

std::optional<BookFileType> book_type_for_extension(std::string_view extension) {
    static constexpr std::pair<std::string_view, BookFileType> table[] = {
        {"epub", BookFileType::Epub}, {"pdf", BookFileType::Pdf},        {"cbz", BookFileType::Cbx},
        {"cbr", BookFileType::Cbx},   {"cb7", BookFileType::Cbx},        {"fb2", BookFileType::Fb2},
        {"mobi", BookFileType::Mobi}, {"azw3", BookFileType::Azw3},      {"azw", BookFileType::Azw},
        {"m4b", BookFileType::Audiobook}, {"m4a", BookFileType::Audiobook}, {"mp3", BookFileType::Audiobook},
    };
    std::string lowered;
    for (std::size_t i = 0; i < extension.size();) fuzzy::append_lower(lowered, fuzzy::next_code_point(extension, i));
    for (const auto& [ext, type] : table) {
        if (ext == lowered) return type;
    }
    return std::nullopt;
}

}  // namespace folioark::core::models::enums
