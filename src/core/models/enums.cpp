/*
 * Maps file names and extensions to book formats and writes enum values as JSON strings.
 * format_extension cuts the extension out of a file name in its original case, and
 * book_type_for_extension, which lowers case itself, accepts such an extension without the dot.
 */
#include "core/models/enums.hpp"

#include <algorithm>

#include "core/fuzzy/fuzzy.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace folioark::core::models::enums {

// nlohmann finds to_json by argument-dependent lookup, so these functions must stay in the enums'
// own namespace.
#define FOLIOARK_TO_JSON(Enum) \
    void to_json(nlohmann::json& node, Enum value) { node = std::string(text(value)); }
FOLIOARK_TO_JSON(TaskType)
FOLIOARK_TO_JSON(TaskStatus)
FOLIOARK_TO_JSON(ReadStatus)
FOLIOARK_TO_JSON(BookFileType)
FOLIOARK_TO_JSON(MetadataSource)
FOLIOARK_TO_JSON(EmailProviderType)
FOLIOARK_TO_JSON(BookdropFileStatus)
FOLIOARK_TO_JSON(ProvisioningMethod)
FOLIOARK_TO_JSON(LibraryOrganizationMode)
FOLIOARK_TO_JSON(MetadataFetchTaskStatus)
FOLIOARK_TO_JSON(FetchedMetadataProposalStatus)
FOLIOARK_TO_JSON(MetadataProvider)
FOLIOARK_TO_JSON(MetadataReplaceMode)
#undef FOLIOARK_TO_JSON

std::optional<BookFileType> book_type_for_extension(std::string_view extension) {
    static constexpr std::pair<std::string_view, BookFileType> table[] = {
        {"epub", BookFileType::Epub}, {"pdf", BookFileType::Pdf},        {"cbz", BookFileType::Cbx},
        {"cbr", BookFileType::Cbx},   {"cb7", BookFileType::Cbx},        {"fb2", BookFileType::Fb2},
        {"mobi", BookFileType::Mobi}, {"azw3", BookFileType::Azw3},      {"azw", BookFileType::Azw},
        {"m4b", BookFileType::Audiobook}, {"m4a", BookFileType::Audiobook}, {"mp3", BookFileType::Audiobook},
    };
    std::string lowered;
    for (std::size_t i = 0; i < extension.size();) fuzzy::append_lower(lowered, fuzzy::next_code_point(extension, i));
    // Table entries must be lower-case and without a dot: "CBR" matches as "cbr", while ".cbr"
    // gives none.
    for (const auto& [ext, type] : table) {
        if (ext == lowered) return type;
    }
    return std::nullopt;
}

std::string_view format_extension(std::string_view file_name) {
    if (file_name == "..") return {};
    const auto dot = file_name.rfind('.');
    // A leading dot starts no extension, so ".epub" yields nothing.
    if (dot == std::string_view::npos || dot == 0) return {};
    constexpr std::string_view gz_fb2 = ".fb2.gz";
    if (file_name.size() > gz_fb2.size()) {
        const auto tail = file_name.substr(file_name.size() - gz_fb2.size());
        const bool same = std::equal(tail.begin(), tail.end(), gz_fb2.begin(), [](char a, char b) {
            return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        });
        // For "book.FB2.gz", 11 characters long, this takes 3 from position 5: "FB2". The view
        // points into the caller's characters, which must outlive it.
        if (same) return file_name.substr(file_name.size() - 6, 3);
    }
    return file_name.substr(dot + 1);
}

}  // namespace folioark::core::models::enums
