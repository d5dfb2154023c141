#include "api/icons/icons.hpp"

#include "api/app/app_state.hpp"
#include "api/response/record_pieces.hpp"
#include "core/blob/object_key.hpp"
#include "core/blob/recorded_object.hpp"
#include "core/repository/stored_object.hpp"
#include "core/error/api_error.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/paged.hpp"
#include "platform/json/write.hpp"
#include "platform/log/log.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace folioark::api::icons {

using core::ApiError;

namespace {

constexpr std::string_view icon_prefix = "icons/svg/";
constexpr std::string_view icon_suffix = ".svg";

// States built without an object store (some tests) answer instead of crashing.
const core::blob::BlobStore& store_of(const AppState& state) {
    if (!state.blob) throw ApiError::internal("Object store not initialized");
    return *state.blob;
}

void require_icon_right(const Caller& caller) {
    if (!caller.has(auth::Permission::ManageIcons)) throw ApiError::forbidden("No permission to manage icons");
}

// Why an icon cannot be stored, checked in this order, or nothing.
enum class IconRefusal { None, Name, TooLarge, Shape };

// The name an icon is written or deleted under: the requested one when the name rule keeps it
// whole, else empty (refused). Rewriting it instead stored "../../x" as x and "a/b" as ab, in
// place of whatever icon had that name.
std::string name_to_write(std::string_view requested) {
    std::string name = core::blob::keep_alphanumeric_and_dash(requested);
    if (name != requested) name.clear();
    return name;
}

// A name the store cannot hold as a version of "{name}.svg" is refused like any other bad
// name, before a write fails on it.
IconRefusal icon_refusal(const core::blob::BlobStore& store, std::string_view name, std::string_view data) {
    if (name.empty() || name.size() > max_icon_name_bytes) return IconRefusal::Name;
    if (name.size() + core::blob::version_mark_bytes + icon_suffix.size() > store.max_name_bytes()) return IconRefusal::Name;
    if (data.size() > max_icon_bytes) return IconRefusal::TooLarge;
    if (!looks_like_svg(data)) return IconRefusal::Shape;
    return IconRefusal::None;
}

// The icon's bytes held to its record; an icon an older version stored without one is taken
// when it reads as an SVG within the size an icon may have. Nothing when there is none.
runtime::Task<std::optional<std::string>> read_icon(const AppState& state, std::string name) {
    const auto& store = store_of(state);
    const auto record = co_await core::blob::find_record(state.db, icon_key(name));
    if (record) co_return co_await core::blob::read_if_present(store, *record);
    // Named first: g++ 12 destroys twice a temporary built inside a co_await expression.
    std::function<bool(std::string_view)> accept = [](std::string_view data) { return looks_like_svg(data); };
    auto adopting = core::blob::adopt_unrecorded(state.db, store, icon_key(name), max_icon_bytes, std::move(accept));
    co_return co_await std::move(adopting);
}

runtime::Task<void> store_icon(const AppState& state, const std::string& name, std::string svg) {
    // The upload makes the icon: there is nothing before it that a deletion could have removed.
    auto storing = core::blob::put_recorded(state.db, store_of(state), icon_key(name), std::move(svg), "image/svg+xml",
                                            "icon", core::blob::RecordingCheck::created());
    co_await std::move(storing);
}

http::Response svg_response(std::string bytes) {
    auto res = http::Response::bytes(200, text::utf8_lossy(bytes), "image/svg+xml");
    res.headers().set("Content-Security-Policy", icon_content_security_policy);
    res.headers().set("X-Content-Type-Options", "nosniff");
    return res;
}

}  // namespace

std::string icon_key(std::string_view name) { return core::blob::layout_key(core::blob::ObjectKind::Icon, name); }

bool looks_like_svg(std::string_view data) {
    const std::string_view t = text::trim(data);
    return (t.starts_with("<svg") || t.starts_with("<?xml")) && t.find("</svg>") != std::string_view::npos;
}

runtime::Task<std::vector<std::string>> list_icon_names(const AppState& state) {
    std::vector<std::string> names;
    std::string failure;
    const auto add = [&names](std::string_view key) {
        const std::string_view segment = key.substr(key.rfind('/') + 1);
        if (segment.ends_with(icon_suffix)) names.emplace_back(segment.substr(0, segment.size() - icon_suffix.size()));
    };
    try {
        // The recorded icons by their names; their versions' keys are no names.
        const auto recorded = co_await state.db.read(
            [](core::db::Connection& c) { return core::repository::stored_object::list_names(c, icon_prefix); });
        for (const auto& key : recorded) add(key);
        // And those an older version stored under their names, taken when first read.
        auto listing = store_of(state).list_prefix(std::string(icon_prefix));
        while (auto item = co_await listing.next()) {
            if (!core::blob::name_of_version_key(item->location)) add(item->location);
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) log::warn(log_target, "Failed to list icons", {{"error", failure}});
    std::stable_sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    co_return names;
}

runtime::Task<http::Response> list_icons(http::Request& req, const Caller&) {
    const auto query = http::query<IconListQuery>(req);
    const std::int64_t page = std::max<std::int64_t>(query.page.value_or(0), 0);
    const std::int64_t size = std::clamp<std::int64_t>(query.size.value_or(default_page_size), 1, max_page_size);
    auto names = co_await list_icon_names(app_state(req));
    const auto total = static_cast<std::int64_t>(names.size());
    IconPage answer{{}, {page, size, total, json::total_pages(total, size)}};
    // Compared by division: page × size may not fit in 64 bits.
    if (page < (total + size - 1) / size) {
        const auto from = names.begin() + page * size;
        const auto to = names.begin() + std::min(total, page * size + size);
        answer.content.assign(std::make_move_iterator(from), std::make_move_iterator(to));
    }
    co_return http::Response::json(200, json::write_json(answer));
}

runtime::Task<http::Response> create_icon(http::Request& req, const Caller& caller) {
    auto body = co_await http::json_body<SvgIconCreateRequest>(req);
    require_icon_right(caller);
    const std::string name = name_to_write(body.svg_name);
    const auto& store = store_of(app_state(req));
    switch (icon_refusal(store, name, body.svg_data)) {
        case IconRefusal::Name: throw ApiError::bad_request("Invalid icon name");
        case IconRefusal::TooLarge: throw ApiError::bad_request("SVG data too large (max 1MB)");
        case IconRefusal::Shape: throw ApiError::bad_request("Invalid SVG data");
        case IconRefusal::None: break;
    }
    co_await store_icon(app_state(req), name, std::move(body.svg_data));
    co_return http::Response::empty(200);
}

runtime::Task<http::Response> create_icons_batch(http::Request& req, const Caller& caller) {
    auto body = co_await http::json_body<SvgIconBatchRequest>(req);
    require_icon_right(caller);
    const AppState& state = app_state(req);
    SvgIconBatchResponse answer;
    answer.total_requested = static_cast<std::int64_t>(body.icons.size());
    for (auto& icon : body.icons) {
        std::string name = name_to_write(icon.svg_name);
        std::optional<std::string> refused;
        switch (icon_refusal(store_of(state), name, icon.svg_data)) {
            case IconRefusal::Name:
                answer.results.push_back({std::move(icon.svg_name), false, "Invalid icon name"});
                continue;
            case IconRefusal::TooLarge: refused = "SVG data too large"; break;
            case IconRefusal::Shape: refused = "Invalid SVG data"; break;
            case IconRefusal::None: break;
        }
        if (!refused) {
            try {
                co_await store_icon(state, name, std::move(icon.svg_data));
            } catch (const std::exception& e) {
                refused = fmt::format("Write failed: {}", e.what());
            }
        }
        if (!refused) ++answer.success_count;
        answer.results.push_back({std::move(name), !refused, std::move(refused)});
    }
    answer.failure_count = answer.total_requested - answer.success_count;
    co_return http::Response::json(200, json::write_json(answer));
}

namespace {

// The pieces of the all-content answer: about this many bytes of JSON each.
constexpr std::size_t icon_piece_bytes = 256 * 1024;
// JSON writes a control character as six bytes: an icon's text is escaped at most this many
// source bytes at a time, so that what one piece adds stays within its room.
constexpr std::size_t escape_growth = 6;
constexpr std::size_t least_escaped = 4096;

// `text`'s bytes from `from`, about `most` of them, ended on the start of a UTF-8 sequence
// (`text` is valid UTF-8), so that each part is escaped as the whole would be.
std::string_view utf8_part(std::string_view text, std::size_t from, std::size_t most) {
    std::size_t end = std::min(text.size(), from + most);
    while (end > from && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    if (end == from) end = std::min(text.size(), from + most);
    return text.substr(from, end - from);
}

}  // namespace

// Every icon as one JSON object of name to SVG text, sorted by name. Streamed: one icon is read
// from the store at a time, and the answer is written in pieces of about 256 KiB, an icon's text
// escaped a part at a time as the pieces go, the next icon read only once the one before has
// been written. So a request holds the names, at most one icon (1 MiB as stored, three times
// that once bytes that are no UTF-8 are replaced) and one piece, however many icons there are
// and whatever their texts escape to (a control character is six bytes of JSON).
runtime::Task<http::Response> get_all_icon_contents(http::Request& req, const Caller&) {
    struct Walk {
        SharedState state;
        std::vector<std::string> names;
        std::size_t next = 0;
        // The icon being written and how much of it is.
        std::optional<std::string> text;
        std::size_t written = 0;
        bool opened = false;
        bool closed = false;
    };
    auto walk = std::make_shared<Walk>();
    walk->state = shared_app_state(req);
    walk->names = co_await list_icon_names(*walk->state);
    http::StreamBody body;
    body.next = [walk]() -> runtime::Task<std::optional<std::string>> {
        if (walk->closed) co_return std::nullopt;
        std::string piece;
        while (piece.size() < icon_piece_bytes) {
            if (walk->text) {
                const std::size_t room = (icon_piece_bytes - piece.size()) / escape_growth;
                const auto part = utf8_part(*walk->text, walk->written, std::max(room, least_escaped));
                std::string escaped;
                json::append_escaped(escaped, part);
                piece.append(escaped, 1, escaped.size() - 2);
                walk->written += part.size();
                if (walk->written == walk->text->size()) {
                    piece += '"';
                    walk->text.reset();
                }
                continue;
            }
            if (walk->next == walk->names.size()) {
                piece += walk->opened ? "}" : "{}";
                walk->closed = true;
                break;
            }
            std::string name = std::move(walk->names[walk->next++]);
            std::optional<std::string> bytes;
            try {
                auto reading = read_icon(*walk->state, name);
                bytes = co_await std::move(reading);
            } catch (const std::exception&) {
                // An icon that cannot be read is left out of the answer.
            }
            if (!bytes) continue;
            if (!text::is_valid_utf8(*bytes)) bytes = text::utf8_lossy(*bytes);
            piece += walk->opened ? ',' : '{';
            walk->opened = true;
            json::append_json(piece, name);
            piece += ":\"";
            walk->text = std::move(bytes);
            walk->written = 0;
            if (walk->text->empty()) {
                piece += '"';
                walk->text.reset();
            }
        }
        response::count_record_piece(piece.size());
        co_return piece;
    };
    co_return http::Response::stream(200, std::move(body), "application/json");
}

runtime::Task<http::Response> get_icon_content(http::Request& req, const Caller&) {
    const std::string name = core::blob::keep_alphanumeric_and_dash(http::path_param<std::string>(req, "svgName"));
    std::optional<std::string> bytes;
    try {
        bytes = co_await read_icon(app_state(req), name);
    } catch (const std::exception&) {
    }
    if (!bytes) throw ApiError::not_found(fmt::format("Icon '{}' not found", name));
    co_return svg_response(std::move(*bytes));
}

runtime::Task<http::Response> delete_icon(http::Request& req, const Caller& caller) {
    const auto requested = http::path_param<std::string>(req, "svgName");
    require_icon_right(caller);
    const std::string name = name_to_write(requested);
    if (name.empty()) throw ApiError::bad_request("Invalid icon name");
    const AppState& state = app_state(req);
    const auto& store = store_of(state);
    const std::string key = icon_key(name);
    // The record first: from then on no reader is given the icon, and its version (left to the
    // orphan collection when the store does not answer) is no record's.
    const auto served =
        co_await state.db.write([&key](core::db::Connection& c) { return core::repository::stored_object::remove(c, key); });
    bool deleted = served.has_value();
    try {
        if (served && *served != key) co_await store.delete_if_exists(*served);
        // What an older version stored under the name itself.
        co_await store.delete_object(key);
        deleted = true;
    } catch (const std::exception&) {
    }
    if (!deleted) throw ApiError::not_found(fmt::format("Icon '{}' not found", name));
    co_return http::Response::empty(200);
}

}  // namespace folioark::api::icons
