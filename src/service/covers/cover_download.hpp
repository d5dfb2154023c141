#pragma once
// A cover picture taken from an address: the cover-from-URL endpoints, a new physical book's
// cover URL, a metadata update's thumbnail URL and the bookdrop's reviewed cover all come
// through download_cover_with_fallback, which returns the decoded picture for the caller to
// apply (cover_apply.hpp).
//
// The fetch is remote_fetch's (http and https only, internal addresses refused after
// resolution and on every redirect, one 30-second deadline, the body bounded by the upload
// size limit while it streams). Google's image hosts get two extras: when they answer 403
// the server stops asking them for an hour (they take our traffic for abuse, and asking
// again only keeps the block alive), and a failed Google Books address is retried on its
// alternative forms.
//
// Errors are core::ApiError: BadRequest with the texts below, PayloadTooLarge upload_past_limit_text.

#include "core/db/database.hpp"
#include "core/error/api_error.hpp"
#include "media/image/image_decoder.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/file_work.hpp"
#include "platform/runtime/runtime.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::service::remote_fetch {
struct UrlPolicy;
}

namespace folioark::service::covers {

using service::remote_fetch::UrlPolicy;

inline constexpr std::uint64_t kGoogleCooldownSeconds = 3600;

// The decoded picture at `url`, tried as given and then on its alternative forms, decoded
// within the requester's share of file work.
// "Google's image servers are refusing requests ... ~{} min ..." during a cooldown.
runtime::Task<media::image::DecodedImage> download_cover_with_fallback(const core::db::Database& db,
                                                                       const UrlPolicy& policy, std::string url,
                                                                       runtime::FileWorkFor requester = {});

// One attempt at one address: "Failed to download image: {}", "Failed to read image
// response: {}", "Image host returned HTTP {} (content-type: {})", "Invalid image: {}
// (HTTP {}, content-type: {}, {} bytes)", or the address check's refusal. No fetched byte
// ever appears in a text.
runtime::Task<media::image::DecodedImage> download_cover_image(const core::db::Database& db, const UrlPolicy& policy,
                                                               std::string url, runtime::FileWorkFor requester = {});

// A Google Books web host (any country domain) or Google's Books image host.
bool is_google_image_host(std::string_view url);
// The other forms of a Google Books web address: on the image host, then (when the address
// asks for zoom=0) with zoom=1. Empty for any other address.
std::vector<std::string> cover_fallback_urls(std::string_view url);

// Seconds left (1 to 3600) of the Google cooldown, or nothing.
std::optional<std::uint64_t> google_cover_cooldown();
core::ApiError google_cooldown_error(std::uint64_t seconds_left);
// Seconds since the epoch; 0 for a clock before it.
std::uint64_t unix_now_secs();
// Sets the cooldown start (0 ends it); downloads set it themselves on a Google 403.
void set_google_cooldown_start(std::uint64_t unix_secs);

// The upload size limit in MB of the stored setting text: "+"? and digits, else 100.
std::uint64_t upload_limit_mb(const std::optional<std::string>& setting);
// The limit in bytes, read afresh from "general" / "max_file_upload_size_in_mb"; nothing when
// it is too large to count in bytes. A failed read gives the default.
runtime::Task<std::optional<std::uint64_t>> max_upload_bytes(const core::db::Database& db);
// PayloadTooLarge when `bytes` is over the limit (equal passes).
runtime::Task<void> check_max_upload_size(const core::db::Database& db, std::uint64_t bytes);
core::ApiError upload_too_large(std::uint64_t limit_mb);

// A cover is only ever stored fitted within 1000x1500 and as a 250x350 thumbnail: the limits
// that let a large JPEG be decoded shrunk.
media::image::DecodeLimits cover_decode_limits();

// Decodes uploaded or downloaded bytes through the image adapter (allow-listed formats, pixel
// cap from the header) as file work, within the requester's share of it; the picture holds its
// place of the image gate until it is freed. BadRequest "Invalid image: {}";
// runtime::Cancelled once the requester is gone, runtime::FileWorkBusy past its share.
runtime::Task<media::image::DecodedImage> decode_untrusted(std::string bytes, runtime::FileWorkFor requester = {});
// The same for an upload spooled to a local file, read on the file-work thread once the
// picture's place of the image gate is taken.
runtime::Task<media::image::DecodedImage> decode_untrusted_file(std::filesystem::path path,
                                                                runtime::FileWorkFor requester = {});

}  // namespace folioark::service::covers
