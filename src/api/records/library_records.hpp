/*
 * Describes a library as JSON, with LibraryDto at the top and the sort choice, folders and format
 * counts nested in it. Each json_record() lists the keys clients see, so changing a key string
 * changes the answer while renaming a member does not. The structs hold data only: whoever fills
 * them decides which optional parts are present.
 */
#pragma once
// Library answers: the library with its root folders, its stored sort choice and the
// per-format file counts.

#include "platform/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::api {

// A stored sort choice of a library or shelf.
struct SortSpec {
    // Both parts are free text, so the record itself limits neither the field name nor the
    // direction.
    std::string field;
    std::string direction;

    static constexpr auto json_record() {
        using S = SortSpec;
        return json::record("SortSpec", json::required("field", &S::field), json::required("direction", &S::direction));
    }
};

struct LibraryPathDto {
    std::int64_t id = 0;
    // Kept in each entry, so a path still tells its library when handled apart from
    // LibraryDto::paths.
    std::int64_t library_id = 0;
    std::string path;

    static constexpr auto json_record() {
        using S = LibraryPathDto;
        using namespace json;
        return record("LibraryPathDto", required("id", &S::id), required("libraryId", &S::library_id),
                      required("path", &S::path));
    }
};

struct FormatCountDto {
    // Plain text rather than the BookFileType enumeration, so this record does not restrict the
    // format names.
    std::string book_type;
    std::int64_t count = 0;

    static constexpr auto json_record() {
        using S = FormatCountDto;
        return json::record("FormatCountDto", json::required("bookType", &S::book_type),
                            json::required("count", &S::count));
    }
};

// The enumeration fields hold the stored upper-case texts (LibraryOrganizationMode,
// MetadataSource) as the database keeps them.
struct LibraryDto {
    std::int64_t id = 0;
    std::string name;
    std::optional<SortSpec> sort;
    std::string icon;
    std::optional<std::string> icon_type;
    bool watch = false;
    std::optional<std::string> file_naming_pattern;
    // No value and an empty list are different states here, as for allowed_formats: one has no
    // list at all, the other a list without entries.
    std::optional<std::vector<std::string>> format_priority;
    std::optional<std::vector<std::string>> allowed_formats;
    std::string organization_mode;
    std::string metadata_source;
    std::vector<LibraryPathDto> paths;
    // Without a value the key is left out of the JSON altogether, as for book_count; the other
    // optional fields are not marked that way.
    std::optional<std::vector<FormatCountDto>> format_counts;
    std::optional<std::int64_t> book_count;

    static constexpr auto json_record() {
        using S = LibraryDto;
        using namespace json;
        return record("LibraryDto", required("id", &S::id), required("name", &S::name), optional("sort", &S::sort),
                      required("icon", &S::icon), optional("iconType", &S::icon_type), required("watch", &S::watch),
                      optional("fileNamingPattern", &S::file_naming_pattern),
                      optional("formatPriority", &S::format_priority),
                      optional("allowedFormats", &S::allowed_formats),
                      required("organizationMode", &S::organization_mode),
                      required("metadataSource", &S::metadata_source), required("paths", &S::paths),
                      optional("formatCounts", &S::format_counts).omit_when_empty(),
                      optional("bookCount", &S::book_count).omit_when_empty());
    }
};

}  // namespace folioark::api
