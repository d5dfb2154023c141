#pragma once
// The bounds on book metadata, for every road that writes it. A book's names and texts are
// repeated in every listing, feed and sync answer that carries the book, to every user who
// may see it, so one oversized value or list inflates all of them.
//
// - Names (title, subtitle, publisher, series, identifiers, each author, category, mood and
//   tag, the comic texts and each comic name): at most text::max_name_chars characters.
// - The description and the comic notes: at most text::max_text_bytes bytes.
// - Each name list of a book: at most max_list_names entries.
//
// Edits people send are refused over a bound (the *_violation functions give the text of
// the 400). What comes from files and providers is cut to the bounds instead, since refusing
// it would fail a whole import or refresh over one field; the repository writes cut values
// whatever the caller did, so no road stores more.

#include "core/repository/comic_metadata.hpp"
#include "core/repository/metadata_update_payload.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::core::repository::metadata_bounds {

inline constexpr std::size_t max_list_names = 100;

// The value cut to the bound of the column or key it is written to (the long-text bound for
// "description" and "notes", the name bound for any other).
std::string_view bounded(std::string_view field, std::string_view value);
// Values of other kinds pass unchanged.
template <class T>
const T& bounded(std::string_view, const T& value) {
    return value;
}
inline std::string_view bounded(std::string_view field, const std::string& value) {
    return bounded(field, std::string_view(value));
}

// The comic values with every text cut to its bound.
comic_metadata::ComicMetadataValues bounded(comic_metadata::ComicMetadataValues values);

// The first bound an edit passes, as the text of its refusal ("title must be at most 1000
// characters", "tags must have at most 100 entries", "tags entries must be at most 1000
// characters", "description must be at most 65536 bytes"), or nothing.
std::optional<std::string> payload_violation(const MetadataUpdatePayload& payload);
std::optional<std::string> comic_violation(const ComicMetadataUpdatePayload& comic);
std::optional<std::string> text_violation(std::string_view key, const std::optional<std::string>& value);
std::optional<std::string> names_violation(std::string_view key, const std::optional<std::vector<std::string>>& names);

}  // namespace folioark::core::repository::metadata_bounds
