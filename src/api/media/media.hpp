#pragma once
// Picture answers. Every picture is sent whole from memory with a content type recognised
// from its own leading bytes (never from what was stored with it) and "X-Content-Type-Options:
// nosniff", so a stored file that is not the picture it claims cannot be run as something
// else by a browser.

#include "api/app/app_state.hpp"
#include "api/app/route.hpp"
#include "core/blob/stored_record.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace folioark::api::media {

// "image/webp", "image/png", "image/gif", else "image/jpeg".
std::string_view sniff_image_type(std::string_view bytes);
// Whether the request's first Accept header names "image/webp" (case-sensitive; quality
// values and wildcards are not interpreted; a value with bytes outside visible ASCII counts
// as none).
bool accepts_webp(const http::Request& req);
// Whether the first If-None-Match header, stripped of its surrounding double quotes, is the
// version itself. No list splitting and no weak prefix: a list, W/ or "*" never matches.
bool if_none_match_matches(const http::Request& req, std::string_view version);

struct NegotiatedImage {
    std::string bytes;
    std::string content_type;
};
// The WebP form of the JPEG `jpeg` records when accepted and one made from that JPEG is
// recorded, else the JPEG, each held to its record; NotFound "Image not found" without a JPEG.
runtime::Task<NegotiatedImage> load_negotiated_image(const AppState& state, const core::blob::BlobStore& store,
                                                     std::optional<core::blob::StoredRecord> jpeg,
                                                     const http::Request& req);
runtime::Task<http::Response> negotiated_image_response(const AppState& state, const core::blob::BlobStore& store,
                                                        std::optional<core::blob::StoredRecord> jpeg,
                                                        const http::Request& req);
// Bytes already in hand (the Kobo store's covers): no Vary.
http::Response image_response(std::string bytes);

runtime::Task<http::Response> get_book_cover(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_book_thumbnail(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_audiobook_cover(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_audiobook_thumbnail(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_author_photo(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_author_thumbnail(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_bookdrop_cover(http::Request& req, const Caller& caller);

}  // namespace folioark::api::media
