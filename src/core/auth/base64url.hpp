#pragma once
// Strict base64url without padding, the encoding of every part of a JSON Web Token and of
// the numbers of a JSON Web Key. Unlike the lenient decoder of the crypto layer it refuses
// padding, the standard alphabet and non-canonical trailing bits, and says where it failed:
// a token whose text can be rewritten into another text with the same bytes must not verify.

#include <optional>
#include <string>
#include <string_view>

namespace folioark::core::auth {

struct Base64Result {
    std::optional<std::string> bytes;
    std::string error;  // set when bytes is empty: "Invalid symbol 61, offset 10." ...
};

Base64Result base64url_decode_strict(std::string_view text);

}  // namespace folioark::core::auth
