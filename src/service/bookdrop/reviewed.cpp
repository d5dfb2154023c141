/*
 * Turns the JSON a reviewer settled into changes of an imported book. apply_reviewed_metadata
 * filters the members, reads them into a typed payload, and commits the update together with the
 * write-back mark in one transaction. After that commit it saves the reviewed cover and starts the
 * follow-up, in that order. A failure up to the commit becomes the returned message and ends the
 * work there, while a cover failure is logged and the follow-up still starts. The overloads of
 * read do the type checks, picked by the type of the payload field.
 */
#include "service/bookdrop/reviewed.hpp"

#include "core/error/api_error.hpp"
#include "core/error/error_text.hpp"
#include "service/metadata_update/metadata_update.hpp"
#include "platform/log/log.hpp"
#include "platform/text/unicode.hpp"
#include "service/covers/cover_apply.hpp"
#include "service/covers/cover_download.hpp"
#include "service/metadata_update/post_update.hpp"

#include <fmt/format.h>

#include <limits>
#include <stdexcept>

namespace folioark::service::bookdrop {

using core::ApiError;
using core::repository::ComicMetadataUpdatePayload;
using core::repository::MetadataUpdatePayload;
using core::repository::NameList;

namespace {

[[noreturn]] void wrong_type(std::string_view key, std::string_view expected) {
    throw std::invalid_argument(fmt::format("{}: expected {}", key, expected));
}

// The member's value, or nothing when it is missing or null.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    const auto found = object.find(key);
    // Folding null into absence here lets the readers below leave their target unset for both.
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

void read(const nlohmann::json& object, std::string_view key, std::optional<std::string>& out) {
    const auto* v = member(object, key);
    if (!v) return;
    if (!v->is_string()) wrong_type(key, "a string");
    out = v->get<std::string>();
}

void read(const nlohmann::json& object, std::string_view key, std::optional<std::int32_t>& out) {
    const auto* v = member(object, key);
    if (!v) return;
    // A JSON number written with a fraction is refused even when it is whole: 3 is read, 3.0
    // throws.
    if (!v->is_number_integer()) wrong_type(key, "an integer");
    // Unsigned values are compared as uint64 first, since reading them as int64 could wrap:
    // 18446744073709551615 would become -1 and pass the range check below. Here 2147483647 is the
    // largest value taken.
    if (v->is_number_unsigned()) {
        const auto n = v->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) wrong_type(key, "a 32-bit integer");
        out = static_cast<std::int32_t>(n);
        return;
    }
    const auto n = v->get<std::int64_t>();
    if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max()) {
        wrong_type(key, "a 32-bit integer");
    }
    out = static_cast<std::int32_t>(n);
}

void read(const nlohmann::json& object, std::string_view key, std::optional<double>& out) {
    const auto* v = member(object, key);
    if (!v) return;
    if (!v->is_number()) wrong_type(key, "a number");
    out = v->get<double>();
}

void read(const nlohmann::json& object, std::string_view key, std::optional<bool>& out) {
    const auto* v = member(object, key);
    if (!v) return;
    if (!v->is_boolean()) wrong_type(key, "a boolean");
    out = v->get<bool>();
}

void read(const nlohmann::json& object, std::string_view key, std::optional<NameList>& out) {
    const auto* v = member(object, key);
    if (!v) return;
    if (!v->is_array()) wrong_type(key, "an array of strings");
    NameList names;
    for (const auto& item : *v) {
        if (!item.is_string()) wrong_type(key, "an array of strings");
        names.push_back(item.get<std::string>());
    }
    // Assigned once the whole array has been checked, so a wrong item throws without leaving half
    // a list. An empty array yields an empty list, which is not the same as an absent one.
    out = std::move(names);
}

ComicMetadataUpdatePayload comic_from_json(const nlohmann::json& object) {
    if (!object.is_object()) wrong_type("comicMetadata", "an object");
    ComicMetadataUpdatePayload comic;
// The camel token is stringized into the JSON name and the first argument names the payload field,
// so the table of fields is the one place that pairs them.
#define FOLIOARK_READ_COMIC_VALUE(member, camel, type) read(object, #camel, comic.member);
    FOLIOARK_COMIC_METADATA_VALUES(FOLIOARK_READ_COMIC_VALUE)
#undef FOLIOARK_READ_COMIC_VALUE
#define FOLIOARK_READ_COMIC_LIST(member, camel) read(object, #camel, comic.member);
    FOLIOARK_COMIC_METADATA_LISTS(FOLIOARK_READ_COMIC_LIST)
#undef FOLIOARK_READ_COMIC_LIST
#define FOLIOARK_READ_COMIC_LOCK(lock, camel) read(object, #camel, comic.lock);
    FOLIOARK_COMIC_METADATA_LOCKS(FOLIOARK_READ_COMIC_LOCK)
#undef FOLIOARK_READ_COMIC_LOCK
    return comic;
}

// Non-text values are not blank, whatever they hold: 0 and false pass through the filter.
bool blank(const nlohmann::json& value) { return value.is_string() && text::trim(value.get_ref<const std::string&>()).empty(); }

}  // namespace

std::optional<std::string> file_stem(std::string_view file_name) {
    if (file_name == "..") return std::nullopt;
    const auto dot = file_name.rfind('.');
    // The last dot counts, so "a.tar.gz" gives "a.tar", while ".epub" stays whole instead of
    // becoming an empty stem.
    if (dot == std::string_view::npos || dot == 0) return std::string(file_name);
    return std::string(file_name.substr(0, dot));
}

nlohmann::json filter_reviewed_metadata(const nlohmann::json& metadata, const std::optional<std::string>& stem) {
    nlohmann::json kept = nlohmann::json::object();
    for (const auto& [key, value] : metadata.items()) {
        if (key == "format" || key == "thumbnailUrl") continue;
        if (value.is_null() || (value.is_array() && value.empty()) || blank(value)) continue;
        // The comparison is exact: for "Dune.epub" a title "Dune" is dropped, but "dune" or "Dune
        // " counts as the reviewer's own and is kept.
        if (key == "title" && stem && value.is_string() && value.get_ref<const std::string&>() == *stem) continue;
        kept[key] = value;
    }
    return kept;
}

MetadataUpdatePayload metadata_update_from_json(const nlohmann::json& object) {
    if (!object.is_object()) throw std::invalid_argument("expected an object");
    MetadataUpdatePayload payload;
// The lock argument is pasted into the name of the macro that wraps the read, so each row of the
// field table chooses how its own read is treated.
#define FOLIOARK_READ_BOOK_VALUE(column, camel, kind, lock, clear, extract) \
    FOLIOARK_BM_IF_##lock(read(object, #camel, payload.column);)
    FOLIOARK_BOOK_METADATA_FIELDS(FOLIOARK_READ_BOOK_VALUE)
#undef FOLIOARK_READ_BOOK_VALUE
    read(object, "authors", payload.authors);
    read(object, "categories", payload.categories);
    read(object, "moods", payload.moods);
    read(object, "tags", payload.tags);
    read(object, "allFieldsLocked", payload.all_fields_locked);
    // A missing or null member leaves the comic part unset, whereas an empty object sets it to a
    // payload with no fields filled.
    if (const auto* comic = member(object, "comicMetadata")) payload.comic_metadata = comic_from_json(*comic);
#define FOLIOARK_READ_BOOK_LOCK(lock, camel) read(object, #camel, payload.lock);
    FOLIOARK_BOOK_METADATA_LOCKS(FOLIOARK_READ_BOOK_LOCK)
#undef FOLIOARK_READ_BOOK_LOCK
    return payload;
}

std::optional<std::string> reviewed_cover_url(const nlohmann::json& metadata) {
    if (!metadata.is_object()) return std::nullopt;
    const auto found = metadata.find("thumbnailUrl");
    if (found == metadata.end() || !found->is_string()) return std::nullopt;
    // Trimming comes before the length and prefix tests, so surrounding blanks do not cost the
    // reviewer the cover.
    const std::string url(text::trim(found->get_ref<const std::string&>()));
    if (url.size() < 7) return std::nullopt;
    if (!url.starts_with("http://") && !url.starts_with("https://")) return std::nullopt;
    return url;
}

runtime::Task<void> save_reviewed_cover(const FinalizeServices& services, std::int64_t book_id, const std::string& url) {
    std::optional<media::image::DecodedImage> image;
    std::exception_ptr failure;
    try {
        auto downloading =
            covers::download_cover_with_fallback(services.db, services.url_policy, url, runtime::FileWorkFor({}, services.user));
        image = co_await std::move(downloading);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        log::warn(log_target, "Bookdrop: reviewed cover not downloaded",
                  {{"book_id", book_id}, {"url", url}, {"error", core::error_text(failure)}});
        // Returning here is what allows the dereference of image below: it is reached only after a
        // download that returned.
        co_return;
    }
    try {
        const covers::CoverServices cover_services{services.db, *services.store, services.events};
        auto applying = covers::apply_cover_image(cover_services, book_id, *image, false);
        co_await std::move(applying);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        log::warn(log_target, "Bookdrop: reviewed cover not saved",
                  {{"book_id", book_id}, {"url", url}, {"error", core::error_text(failure)}});
    }
}

runtime::Task<std::optional<std::string>> apply_reviewed_metadata(const FinalizeServices& services, std::int64_t book_id,
                                                                  std::int64_t bookdrop_file_id,
                                                                  const std::string& file_name,
                                                                  const nlohmann::json& metadata) {
    if (!metadata.is_object()) co_return std::nullopt;
    std::exception_ptr failure;
    try {
        // Filtering has to come before the typed read. A blank text in a number field is dropped
        // here as not filled in; left in place it would throw as a wrong type and cost the whole
        // update.
        const auto kept = filter_reviewed_metadata(metadata, file_stem(file_name));
        MetadataUpdatePayload payload;
        try {
            payload = metadata_update_from_json(kept);
        } catch (const std::invalid_argument& e) {
            // Rethrown as an ApiError inside the outer try, so it reaches the same handler as a
            // database failure and its text, naming the bad member, ends up in the returned
            // message.
            throw ApiError::bad_request(fmt::format("Invalid reviewed metadata: {}", e.what()));
        }
        service::metadata_update::MetadataUpdateOptions options;
        // The payload carries just the members that survived the filter, and no clear flags go
        // with it.
        options.replace_mode = core::repository::MetadataReplaceMode::ReplaceAll;
        const core::repository::MetadataClearFlags no_clearing{};
        // The book is marked for its write-back in the update's own transaction: a crash or a
        // failed write after the update's commit must not leave the file without what was chosen.
        co_await services.db.transaction([&](core::db::Connection& c) {
            service::metadata_update::apply_update(c, book_id, payload, no_clearing, options);
            service::metadata_update::mark_write_back(c, book_id);
        });
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const auto error = core::error_text(failure);
        log::warn(log_target, "Imported, but the reviewed metadata could not be applied",
                  {{"book_id", book_id}, {"bookdrop_file_id", bookdrop_file_id}, {"error", error}});
        // Leaves before the cover and the follow-up, so a book whose update failed gets neither.
        co_return fmt::format("Imported, but the reviewed metadata was not applied: {}", error);
    }
    // Takes the address from the unfiltered metadata, because the filter has already removed
    // "thumbnailUrl" from kept.
    if (const auto url = reviewed_cover_url(metadata)) {
        auto saving = save_reviewed_cover(services, book_id, *url);
        co_await std::move(saving);
    }
    // Started after the cover attempt has ended, so the two do not overlap for this book.
    auto following =
        metadata_update::spawn_post_update_after_edit({services.db, services.store, services.cache_dir, services.user}, book_id);
    co_await std::move(following);
    co_return std::nullopt;
}

}  // namespace folioark::service::bookdrop
