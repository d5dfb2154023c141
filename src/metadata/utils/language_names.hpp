#pragma once
// Constant language data behind utils::language_code_from_text.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace folioark::metadata::utils {

// One language of the ISO 639-3 code table, in ascending order of `alpha3`.
struct IsoLanguage {
    std::string_view alpha3;
    std::string_view alpha2;   // empty for the languages without an ISO 639-1 code
    std::string_view english;  // reference name without parenthesised qualifiers
};

// Generated at build time from the iso-codes package's ISO 639-3 table.
std::span<const IsoLanguage> iso_languages();

struct NativeName {
    std::string_view alpha3;
    std::string_view name;
};
struct ForeignName {
    std::string_view name;  // lower case
    std::string_view alpha2;
};

// Sorted by `alpha3`.
const std::vector<NativeName>& native_language_names();
const std::vector<ForeignName>& foreign_language_names();

}  // namespace folioark::metadata::utils
