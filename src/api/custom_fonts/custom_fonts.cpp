#include "api/custom_fonts/custom_fonts.hpp"

#include "api/app/app_state.hpp"
#include "api/upload/checks.hpp"
#include "core/blob/object_key.hpp"
#include "core/blob/deletion_round.hpp"
#include "core/blob/recorded_object.hpp"
#include "core/repository/stored_object.hpp"
#include "core/error/api_error.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/http/extract.hpp"
#include "platform/http/multipart.hpp"
#include "platform/json/write.hpp"
#include "platform/log/log.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

#include <fmt/format.h>

#include <array>
#include <functional>
#include <optional>

namespace folioark::api::custom_fonts {

namespace repo = core::repository;
using core::ApiError;
using core::db::Connection;

namespace {

// States built without an object store (some tests) answer instead of crashing.
// The store acting for the request (request_store): a font's store work is its caller's.
const core::blob::BlobStore& store_of(const core::blob::BlobStoreHandle& store) {
    if (!store) throw ApiError::internal("Object store not initialized");
    return *store;
}

repo::CustomFontRow load_font(Connection& c, std::int64_t font_id) {
    auto row = repo::custom_font::find_by_id(c, font_id);
    if (!row) throw ApiError::not_found("Font not found");
    return std::move(*row);
}

ApiError quota_exceeded() { return ApiError::bad_request(fmt::format("Font quota exceeded (max {})", max_fonts)); }

struct FontUpload {
    std::optional<std::string> bytes;
    std::string file_name;
    std::optional<std::string> font_name;
};

// The whole file part, refused as soon as it passes the size limit, so that an oversized
// upload is never held in memory.
runtime::Task<std::string> read_font_part(http::MultipartField& field) {
    std::string bytes;
    std::string failure;
    try {
        bytes = co_await field.text(max_font_bytes);
    } catch (const http::MultipartError& e) {
        if (e.status() == 413) throw ApiError::bad_request(fmt::format("Font file too large (max {} MB)", max_font_bytes >> 20));
        failure = e.what();
    }
    if (!failure.empty()) throw ApiError::bad_request(fmt::format("Failed to read font file: {}", failure));
    co_return bytes;
}

// The chosen display name, or nothing when the part is empty or not text. Bounded like every
// other body read into memory.
runtime::Task<std::optional<std::string>> read_font_name_part(http::MultipartField& field) {
    std::string name;
    bool readable = true;
    try {
        name = co_await field.text();
    } catch (const http::MultipartError&) {
        readable = false;
    }
    if (!readable || name.empty() || !text::is_valid_utf8(name)) co_return std::nullopt;
    co_return name;
}

runtime::Task<FontUpload> read_font_form(http::Multipart& form) {
    FontUpload upload;
    while (true) {
        std::optional<http::MultipartField> field;
        std::string failure;
        try {
            field = co_await form.next_field();
        } catch (const http::MultipartError& e) {
            failure = e.what();
        }
        if (!failure.empty()) throw ApiError::bad_request(fmt::format("Invalid multipart data: {}", failure));
        if (!field) break;
        if (field->name() == "file") {
            // A name the client gave is checked before a byte of the font is read; without one
            // the font is "font.ttf".
            if (const auto given = field->file_name()) upload::require_object_name(*given);
            std::string file_name = field->file_name().value_or("font.ttf");
            upload.bytes = co_await read_font_part(*field);
            upload.file_name = std::move(file_name);
        } else if (field->name() == "fontName") {
            if (auto name = co_await read_font_name_part(*field)) upload.font_name = std::move(name);
        }
    }
    co_return upload;
}

}  // namespace

CustomFontDto custom_font_dto(repo::CustomFontRow row) {
    return {row.id,        std::move(row.font_name), std::move(row.original_file_name), std::move(row.format),
            row.file_size, std::move(row.uploaded_at)};
}

runtime::Task<http::Response> list_fonts(http::Request& req, const Caller&) {
    auto fonts = co_await app_state(req).db.read([](Connection& c) {
        std::vector<CustomFontDto> out;
        for (auto& row : repo::custom_font::find_all(c)) out.push_back(custom_font_dto(std::move(row)));
        return out;
    });
    co_return http::Response::json(200, json::write_json(fonts));
}

runtime::Task<http::Response> upload_font(http::Request& req, const Caller& caller) {
    const auto blob = request_store(req, caller);
    http::Multipart form(req);
    const AppState& state = app_state(req);
    // Before a byte of the body is read: a full collection refuses any upload. Only a hint:
    // concurrent uploads all pass it, so the place is taken again with the row below.
    const auto stored = co_await state.db.read([](Connection& c) { return repo::custom_font::find_all(c).size(); });
    if (stored >= max_fonts) throw quota_exceeded();

    auto upload = co_await read_font_form(form);
    if (!upload.bytes) throw ApiError::bad_request("No font file provided");
    const auto parts = split_file_name(upload.file_name);
    const std::string extension = parts && parts->extension ? text::to_lower(*parts->extension) : std::string();
    const auto format = detect_font_format(*upload.bytes);
    if (!format) throw ApiError::bad_request("Unsupported font format. Use .ttf, .otf, .woff, or .woff2");
    const std::string original_file_name = text::is_valid_utf8(upload.file_name) ? upload.file_name : "";
    std::string display_name = sanitize_font_name(resolve_font_name(upload.font_name, original_file_name));
    if (display_name.empty()) display_name = "Font";
    const std::string stored_file_name = crypto::uuid_v4() + "." + extension;
    const auto file_size = static_cast<std::int64_t>(upload.bytes->size());

    // Counted and inserted in one write: writes take their turn one at a time, so at most
    // max_fonts uploads ever find a place.
    auto row = co_await state.db.write([&](Connection& c) {
        if (repo::custom_font::find_all(c).size() >= max_fonts) throw quota_exceeded();
        const auto id = repo::custom_font::create(c, display_name, stored_file_name, text::utf8_lossy(upload.file_name),
                                                  *format, file_size);
        auto created = repo::custom_font::find_by_id(c, id);
        if (!created) throw ApiError::internal("Failed to retrieve created font");
        return std::move(*created);
    });
    std::string failure;
    // A store fault is answered as every other road into the store answers it (throttling,
    // unreachable, refused, full …), not as a fault of the server's own.
    std::optional<ApiError> store_fault;
    bool font_gone = false;
    try {
        // Only what the store is seen to hold is recorded; the row goes when it is not. A font
        // deleted while its file was on its way is not brought back: its file goes too.
        auto storing = core::blob::put_recorded(state.db, store_of(blob), font_object_key(row.id, *format),
                                                std::move(*upload.bytes), std::string(font_content_type(*format)), "font",
                                                core::blob::RecordingCheck::font(row.id));
        font_gone = !co_await std::move(storing);
    } catch (const ApiError& e) {
        failure = e.what();
        if (e.kind() == core::ApiErrorKind::Storage) store_fault = e;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (font_gone) throw ApiError::not_found("Font not found");
    if (!failure.empty()) {
        // No row without its file: the font would be listed, count towards the quota and
        // answer 404 when the reader asks for it.
        const auto id = row.id;
        try {
            co_await state.db.write([id](Connection& c) { repo::custom_font::remove(c, id); });
        } catch (const std::exception&) {
        }
        log::error(log_target, "Failed to store font file", {{"error", failure}});
        if (store_fault) throw *store_fault;
        throw ApiError::internal("Failed to save font file");
    }
    co_return http::Response::json(200, json::write_json(custom_font_dto(std::move(row))));
}

runtime::Task<http::Response> delete_font(http::Request& req, const Caller& caller) {
    const auto blob = request_store(req, caller);
    const auto font_id = http::path_param<std::int64_t>(req, "fontId");
    const AppState& state = app_state(req);
    auto versions = co_await state.db.write([font_id](Connection& c) {
        load_font(c, font_id);
        repo::custom_font::remove(c, font_id);
        return repo::stored_object::remove_prefix(c, core::blob::layout_key(core::blob::ObjectKind::Font, std::to_string(font_id), ""));
    });
    // Every extension, whatever the row says: a file stored under another one must not stay behind.
    // One deletion round: a store that cannot be reached is asked once, not once per extension.
    static constexpr std::array<std::string_view, 4> extensions{"ttf", "otf", "woff", "woff2"};
    core::blob::DeletionRound round(store_of(blob));
    // The versions the records served, then the names an older version wrote in place.
    for (const auto& key : versions) {
        auto removing = round.remove(key);
        const auto removal = co_await std::move(removing);
        if (removal.tried && !removal.done) {
            log::warn(log_target, "Failed to delete font artifact", {{"key", key}, {"error", removal.error}});
        }
    }
    for (const auto ext : extensions) {
        auto removing = round.remove(core::blob::layout_key(core::blob::ObjectKind::Font, std::to_string(font_id), ext));
        const auto removal = co_await std::move(removing);
        if (removal.tried && !removal.done) {
            log::warn(log_target, "Failed to delete font artifact",
                      {{"font_id", std::to_string(font_id)}, {"ext", std::string(ext)}, {"error", removal.error}});
        }
    }
    co_return http::Response::empty(200);
}

runtime::Task<http::Response> get_font_file(http::Request& req, const Caller& caller) {
    const auto blob = request_store(req, caller);
    const auto font_id = http::path_param<std::int64_t>(req, "fontId");
    const AppState& state = app_state(req);
    const auto row = co_await state.db.read([font_id](Connection& c) { return load_font(c, font_id); });
    std::optional<std::string> bytes;
    try {
        const std::string key = font_object_key(row.id, row.format);
        const auto record = co_await core::blob::find_record(state.db, key);
        if (record) {
            bytes = co_await core::blob::read_if_present(store_of(blob), *record);
        } else if (row.file_size >= 0) {
            // A font an older version stored without a record: taken when it has the row's size
            // and the row's format.
            const auto size = static_cast<std::uint64_t>(row.file_size);
            std::function<bool(std::string_view)> accept = [size, &row](std::string_view data) {
                const auto detected = detect_font_format(data);
                return data.size() == size && detected && *detected == row.format;
            };
            auto adopting = core::blob::adopt_unrecorded(state.db, store_of(blob), key, size, std::move(accept));
            bytes = co_await std::move(adopting);
        }
    } catch (const std::exception&) {
    }
    if (!bytes) throw ApiError::not_found("Font file not found in storage");
    auto res = http::Response::bytes(200, std::move(*bytes), font_content_type(row.format));
    res.headers().set("Content-Disposition", "inline");
    // The type is what the upload's signature showed; a browser must not guess another.
    res.headers().set("X-Content-Type-Options", "nosniff");
    co_return res;
}

}  // namespace folioark::api::custom_fonts
