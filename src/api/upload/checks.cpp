/*
 * Decides whether an upload's size and file name are acceptable, and which book type its extension
 * gives. Both name validators go through checked_name, which trims the name, refuses one that
 * cannot be a stored object and lower-cases the extension; the strict one then also demands an
 * extension listed in the type table. Refusals are thrown as ApiError, while the plain lookups
 * return an empty optional.
 */
#include "api/upload/checks.hpp"

#include "core/models/enums.hpp"

#include "core/blob/object_key.hpp"
#include "core/error/api_error.hpp"
#include "platform/text/unicode.hpp"
#include "service/ingest/spool.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace folioark::api::upload {

using core::ApiError;

namespace {

// Keys must be lower case, because the lookup lowers its input. Keep the count equal to the rows:
// a spare slot would hold an empty key and match an empty extension.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kUploadTypes{{
    {"pdf", "PDF"},
    {"epub", "EPUB"},
    {"cbz", "CBX"},
    {"cbr", "CBX"},
    {"cb7", "CBX"},
    {"fb2", "FB2"},
    {"mobi", "MOBI"},
    {"azw3", "AZW3"},
    {"azw", "AZW3"},
    {"m4b", "AUDIOBOOK"},
    {"m4a", "AUDIOBOOK"},
    {"mp3", "AUDIOBOOK"},
}};

CheckedName checked_name(std::string_view file_name) {
    // Trimming stops at a byte that is not UTF-8, so such a name stays one to refuse.
    const std::string_view name = text::trim(file_name);
    require_object_name(name);
    return {std::string(name), text::to_lower(core::models::enums::format_extension(name))};
}

// Room for the form around the file: the parts' headers and the small text fields.
constexpr std::uint64_t kFormOverhead = 1 << 20;

}  // namespace

runtime::Task<std::uint64_t> upload_size_limit(http::Request& req, const AppState& state) {
    auto reading = service::ingest::max_upload_size_mb(state.db);
    const std::uint64_t limit = co_await std::move(reading);
    const auto declared = req.body().declared_length();
    // The first comparison keeps the unsigned subtraction from wrapping. With a limit of 104857600
    // bytes, a declared length up to 105906176 passes. A request that declares no length passes
    // here too.
    if (declared && *declared > limit && *declared - limit > kFormOverhead) {
        throw ApiError::payload_too_large(service::ingest::upload_past_limit_text(limit / 1048576));
    }
    co_return limit;
}

std::optional<std::string_view> name_extension(std::string_view name) {
    if (name == "." || name == "..") return std::nullopt;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

std::string_view name_stem(std::string_view name) {
    // Without this case the last dot of "..", at index 1, would give the stem ".".
    if (name == "..") return {};
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

void require_object_name(std::string_view name) {
    if (const auto fault = core::blob::object_name_fault(name))
        throw ApiError::bad_request(fmt::format("Invalid filename: {}", *fault));
}

CheckedName validate_file_name(std::string_view file_name) {
    auto checked = checked_name(file_name);
    // Tested before the type so that "notes" is told it has no extension, while "notes.txt" is
    // told its format is unsupported.
    if (!name_extension(checked.name)) throw ApiError::bad_request("File has no extension");
    if (!upload_book_type(checked.extension)) {
        throw ApiError::bad_request(fmt::format("Unsupported file format: .{}", checked.extension));
    }
    return checked;
}

CheckedName validate_file_name_lenient(std::string_view file_name) { return checked_name(file_name); }

std::optional<std::string> upload_book_type(std::string_view extension) {
    const std::string lower = text::to_lower(extension);
    for (const auto& [ext, type] : kUploadTypes) {
        if (ext == lower) return std::string(type);
    }
    return std::nullopt;
}

}  // namespace folioark::api::upload
