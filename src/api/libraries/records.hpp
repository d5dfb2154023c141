#pragma once
// The libraries API's records: the library with its root folders, its stored sort choice and
// the per-format file counts; the create, update, scan-preview and naming-pattern requests
// and the delete query.

#include "core/repository/library_path.hpp"
#include "platform/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::core::repository::library {
struct LibraryRow;
}

namespace folioark::api {

// A stored sort choice of a library or shelf.
struct SortSpec {
    std::string field;
    std::string direction;

    static constexpr auto json_record() {
        using S = SortSpec;
        return json::record("SortSpec", json::required("field", &S::field), json::required("direction", &S::direction));
    }
};

struct LibraryFormatCount {
    std::string book_type;
    std::int64_t count = 0;

    static constexpr auto json_record() {
        using S = LibraryFormatCount;
        return json::record("LibraryFormatCount", json::required("bookType", &S::book_type),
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
    std::optional<std::vector<std::string>> format_priority;
    std::optional<std::vector<std::string>> allowed_formats;
    std::string organization_mode;
    std::string metadata_source;
    std::vector<core::repository::library_path::LibraryPathRow> paths;
    std::optional<std::vector<LibraryFormatCount>> format_counts;
    std::optional<std::int64_t> book_count;

    // The record of a stored row and its paths (in the order given); never fails: a
    // malformed sort or format text gives null or a shorter list.
    static LibraryDto from_row(const core::repository::library::LibraryRow& row,
                               const std::vector<core::repository::library_path::LibraryPathRow>& paths);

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

struct PathEntry {
    std::string path;

    static constexpr auto json_record() {
        using S = PathEntry;
        return json::record("PathEntry", json::required("path", &S::path));
    }
};

// The body of POST /libraries. "organizationMode" and "metadataSource" are carried as text
// and checked by the handler, so that a wrong name is refused with a message of ours.
struct CreateLibraryRequest {
    std::string name;
    std::optional<std::string> icon;
    std::optional<std::string> icon_type;
    bool watch = false;
    std::string organization_mode = "AUTO_DETECT";
    std::string metadata_source = "EMBEDDED";
    std::vector<PathEntry> paths;
    std::optional<std::vector<std::string>> format_priority;
    std::optional<std::vector<std::string>> allowed_formats;

    static constexpr auto json_record() {
        using S = CreateLibraryRequest;
        using namespace json;
        return record("CreateLibraryRequest", required("name", &S::name), defaulted("icon", &S::icon),
                      defaulted("iconType", &S::icon_type), defaulted("watch", &S::watch),
                      defaulted("organizationMode", &S::organization_mode),
                      defaulted("metadataSource", &S::metadata_source), defaulted("paths", &S::paths),
                      defaulted("formatPriority", &S::format_priority), defaulted("allowedFormats", &S::allowed_formats));
    }
};

// The body of PUT /libraries/{id}: the same keys; "paths" absent or null leaves the paths.
// A member left out keeps the library's stored value (a client that sends only the name must
// not reset the icon or the watch flag); an explicit null icon or icon type clears it.
struct UpdateLibraryRequest {
    std::string name;
    std::optional<std::optional<std::string>> icon;
    std::optional<std::optional<std::string>> icon_type;
    std::optional<bool> watch;
    std::optional<std::string> organization_mode;
    std::optional<std::string> metadata_source;
    std::optional<std::vector<PathEntry>> paths;
    std::optional<std::vector<std::string>> format_priority;
    std::optional<std::vector<std::string>> allowed_formats;

    static constexpr auto json_record() {
        using S = UpdateLibraryRequest;
        using namespace json;
        return record("UpdateLibraryRequest", required("name", &S::name),
                      defaulted("icon", &S::icon, NullableTextCodec{}),
                      defaulted("iconType", &S::icon_type, NullableTextCodec{}), defaulted("watch", &S::watch),
                      defaulted("organizationMode", &S::organization_mode),
                      defaulted("metadataSource", &S::metadata_source), defaulted("paths", &S::paths),
                      defaulted("formatPriority", &S::format_priority), defaulted("allowedFormats", &S::allowed_formats));
    }
};

struct ScanPreviewRequest {
    std::vector<PathEntry> paths;

    static constexpr auto json_record() {
        using S = ScanPreviewRequest;
        return json::record("ScanPreviewRequest", json::defaulted("paths", &S::paths));
    }
};

struct FileNamingPatternRequest {
    std::optional<std::string> file_naming_pattern;

    static constexpr auto json_record() {
        using S = FileNamingPatternRequest;
        return json::record("FileNamingPatternRequest", json::optional("fileNamingPattern", &S::file_naming_pattern));
    }
};

// DELETE /api/v1/libraries/{id}.
struct DeleteLibraryQuery {
    bool delete_books = false;

    static constexpr auto json_record() {
        return json::record("DeleteLibraryQuery", json::defaulted("deleteBooks", &DeleteLibraryQuery::delete_books));
    }
};

}  // namespace folioark::api
