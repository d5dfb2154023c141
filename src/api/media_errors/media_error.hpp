#pragma once
// The error of the format processors and metadata writers. It never becomes an HTTP reply
// by itself: callers put its text form into their own messages ("Cover extraction failed:
// {}") or warning lines, so the four prefixes below reach users and logs as they stand.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace folioark::api::media_errors {

enum class MediaErrorKind : std::uint8_t { Io, Parse, UnsupportedFormat, CorruptFile };

class MediaError : public std::runtime_error {
public:
    MediaError(MediaErrorKind kind, std::string payload);

    // A file-reading failure before any parsing, described by the operating system.
    static MediaError io(const std::error_code& error) { return {MediaErrorKind::Io, error.message()}; }
    static MediaError io(std::string description) { return {MediaErrorKind::Io, std::move(description)}; }
    // The payloads usually carry their own prefix and the library's description, e.g.
    // parse("Invalid FB2 XML: " + reason) or unsupported_format("Unrecognized CBX container: " + name).
    static MediaError parse(std::string text) { return {MediaErrorKind::Parse, std::move(text)}; }
    static MediaError unsupported_format(std::string text) {
        return {MediaErrorKind::UnsupportedFormat, std::move(text)};
    }
    static MediaError corrupt_file(std::string text) { return {MediaErrorKind::CorruptFile, std::move(text)}; }

    MediaErrorKind kind() const noexcept { return kind_; }
    const std::string& payload() const noexcept { return payload_; }
    // The text form: "I/O error: {}", "Parse error: {}", "Unsupported format: {}", "Corrupt file: {}".
    std::string text() const { return what(); }

private:
    MediaErrorKind kind_;
    std::string payload_;
};

std::string_view text_prefix(MediaErrorKind kind) noexcept;

}  // namespace folioark::api::media_errors
