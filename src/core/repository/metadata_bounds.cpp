/*
 * Applies the size and range bounds of book metadata in two ways: the `bounded` functions cut a
 * text that is too long, and the `_violation` functions stop at the first value out of bounds and
 * return a message about it. Macros run both over the shared field lists, so the checks follow
 * those lists as they change. Values are then sorted by type, texts to the length check and
 * numbers to the range check, while the name lists have a check of their own.
 */
#include "core/repository/metadata_bounds.hpp"

#include "platform/text/limits.hpp"
#include "platform/text/truncate.hpp"

#include <fmt/format.h>

#include <cmath>
#include <type_traits>

namespace folioark::core::repository::metadata_bounds {

namespace {

// Cutting passes the member name here and checking passes the JSON key. These two fields are
// spelled alike in both, so one test serves.
bool is_long_text(std::string_view field) { return field == "description" || field == "notes"; }

// Ratings of the catalogue's sources are out of 5 or out of 10; an age rating is a reader's age
// in years (at most 21); counts and totals are not negative.
template <class T>
std::optional<std::string> number_violation(std::string_view key, T value) {
    const auto number = static_cast<double>(value);
    // Must come before the ranges: NaN compares false with both ends and would pass them all.
    if (!std::isfinite(number)) return fmt::format("{} must be a finite number", key);
    // Tested before the suffix below, which "ageRating" also matches; the other way round an age
    // of 16 would be refused for being over 10.
    if (key == "ageRating") {
        if (number < 0 || number > 21) return fmt::format("{} must be an age from 0 to 21", key);
    } else if (key.ends_with("Rating")) {
        if (number < 0 || number > 10) return fmt::format("{} must be a number from 0 to 10", key);
    } else if (key.ends_with("Count") || key == "seriesTotal") {
        if (number < 0) return fmt::format("{} must not be negative", key);
    }
    // A number whose key fits none of these rules needs only to be finite.
    return std::nullopt;
}

template <class T>
std::optional<std::string> value_violation(std::string_view key, const std::optional<T>& value) {
    // The branch is chosen at compile time. bool is an arithmetic type in C++, so it is excluded
    // by name; it and the remaining types pass unchecked, as does an absent number.
    if constexpr (std::is_same_v<T, std::string>) {
        return text_violation(key, value);
    } else if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
        if (value) return number_violation(key, *value);
    }
    return std::nullopt;
}

template <class T>
void cut(std::string_view field, std::optional<T>& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        // The cut view points into `*value` itself, so a new string is built from it before the
        // assignment replaces the old text.
        if (value) *value = std::string(bounded(field, std::string_view(*value)));
    }
}

}  // namespace

std::string_view bounded(std::string_view field, std::string_view value) {
    // Long texts are measured in bytes and names in characters, so a name in a multi-byte script
    // may hold as many characters as one in plain ASCII.
    if (is_long_text(field)) return text::truncate_bytes(value, text::max_text_bytes);
    return text::truncate_chars(value, text::max_name_chars);
}

comic_metadata::ComicMetadataValues bounded(comic_metadata::ComicMetadataValues values) {
// Passes each listed member along with its own name, which is how `notes` gets the byte bound.
// Members that are not text come out of `cut` unchanged.
#define FOLIOARK_CB_VALUE(member, camel, type) cut(#member, values.member);
    FOLIOARK_COMIC_METADATA_VALUES(FOLIOARK_CB_VALUE)
#undef FOLIOARK_CB_VALUE
    return values;
}

std::optional<std::string> text_violation(std::string_view key, const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    if (is_long_text(key)) {
        if (value->size() > text::max_text_bytes) return fmt::format("{} must be at most {} bytes", key, text::max_text_bytes);
        return std::nullopt;
    }
    if (text::name_too_long(*value)) return fmt::format("{} must be at most {} characters", key, text::max_name_chars);
    return std::nullopt;
}

std::optional<std::string> names_violation(std::string_view key, const std::optional<std::vector<std::string>>& names) {
    if (!names) return std::nullopt;
    // The count is tested before the entries, so an oversized list is refused without walking it.
    // Exactly `max_list_names` entries pass.
    if (names->size() > max_list_names) return fmt::format("{} must have at most {} entries", key, max_list_names);
    for (const auto& name : *names) {
        if (text::name_too_long(name)) return fmt::format("{} entries must be at most {} characters", key, text::max_name_chars);
    }
    return std::nullopt;
}

std::optional<std::string> comic_violation(const ComicMetadataUpdatePayload& comic) {
// The return inside the macro leaves `comic_violation` at the first refusal, so the order of the
// field list decides which message is given. `refused` lives within its own if, which lets the
// expansions follow one another.
#define FOLIOARK_CV_VALUE(member, camel, type) \
    if (auto refused = value_violation(#camel, comic.member)) return refused;
    FOLIOARK_COMIC_METADATA_VALUES(FOLIOARK_CV_VALUE)
#undef FOLIOARK_CV_VALUE
#define FOLIOARK_CV_LIST(member, camel) \
    if (auto refused = names_violation(#camel, comic.member)) return refused;
    FOLIOARK_COMIC_METADATA_LISTS(FOLIOARK_CV_LIST)
#undef FOLIOARK_CV_LIST
    if (comic.creators) {
        // Creators are pairs of name and role, which `names_violation` does not accept, so its two
        // checks are repeated here with the role held to the name bound as well.
        if (comic.creators->size() > max_list_names) {
            return fmt::format("creators must have at most {} entries", max_list_names);
        }
        for (const auto& [name, role] : *comic.creators) {
            if (text::name_too_long(name) || text::name_too_long(role)) {
                return fmt::format("creators entries must be at most {} characters", text::max_name_chars);
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> payload_violation(const MetadataUpdatePayload& payload) {
// The `lock` entry of the field list is pasted into the name of the macro that receives the check,
// so that entry selects how the check is emitted for the field.
#define FOLIOARK_PV_FIELD(column, camel, kind, lock, clear, extract) \
    FOLIOARK_BM_IF_##lock(if (auto refused = value_violation(#camel, payload.column)) return refused;)
    FOLIOARK_BOOK_METADATA_FIELDS(FOLIOARK_PV_FIELD)
#undef FOLIOARK_PV_FIELD
    for (const auto& [key, names] : {std::pair{"authors", &payload.authors}, std::pair{"categories", &payload.categories},
                                     std::pair{"moods", &payload.moods}, std::pair{"tags", &payload.tags}}) {
        // `names` points at the payload's optional list, which avoids copying it; a list the edit
        // leaves out passes.
        if (auto refused = names_violation(key, *names)) return refused;
    }
    // Checked last, so a refusal in the book's own fields is reported before one in the comic's.
    if (payload.comic_metadata) return comic_violation(*payload.comic_metadata);
    return std::nullopt;
}

}  // namespace folioark::core::repository::metadata_bounds
