#pragma once
// URLs for outgoing connections, parsed and built with libcurl's own URL parser, so that what
// we check is exactly what the transfer will connect to.

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

namespace folioark::curl_url {

// A URL that does not parse, or whose scheme is not allowed; the text names the fault.
class UrlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The normalised form of `text`, which must be an absolute URL with one of `schemes` (lower
// case, compared without regard to case).
std::string checked_url(std::string_view text, std::initializer_list<std::string_view> schemes);

// scheme://host:port/path from its parts; the path is taken as written (it must begin with "/").
std::string build_url(std::string_view scheme, std::string_view host, int port, std::string_view path);

}  // namespace folioark::curl_url
