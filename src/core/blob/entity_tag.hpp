#pragma once
// Entity tags as the store and the checks after it compare them. A store (or a proxy or cache
// in front of it) may send one tag quoted or not, and marked weak ("W/") or not, for the same
// object: what names the object is the tag between the marks, and every comparison of a stored
// object's tag (the check after a write, a download against its record, the scan against a
// listing) goes through the one form here.

#include <optional>
#include <string>
#include <string_view>

namespace folioark::core::blob {

// The tag without a leading "W/" and without the quotes around it.
std::string_view bare_entity_tag(std::string_view tag);

// Whether two tags name the same object once both are bare.
bool same_entity_tag(std::string_view a, std::string_view b);
// The same for tags that may be absent: two absent tags are the same, one absent one is not.
bool same_optional_entity_tag(const std::optional<std::string>& a, const std::optional<std::string>& b);

}  // namespace folioark::core::blob
