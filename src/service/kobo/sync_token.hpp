#pragma once
// The library-sync token a Kobo keeps between syncs ("x-kobo-synctoken"): "FOLIOARK." and the
// standard, padded Base64 of the compact JSON of FolioarkSyncToken. Any other value is the
// vendor store's own token and is carried along untouched.

#include "service/kobo/kobo_records.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace folioark::service::kobo {

inline constexpr std::string_view sync_token_prefix = "FOLIOARK.";

// The token of the first "x-kobo-synctoken" header value (nothing when there is none). Never
// fails: an unreadable token of ours is the empty token, so the next sync starts over.
FolioarkSyncToken decode_sync_token(std::optional<std::string_view> header_value);

std::string encode_sync_token(const FolioarkSyncToken& token);

// Strict standard Base64: padding present and correct, no stray bits in the last symbol.
std::optional<std::string> decode_canonical_base64(std::string_view text);

}  // namespace folioark::service::kobo
