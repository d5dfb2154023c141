/*
 * Builds the text of media errors by putting the prefix of the kind before the payload.
 */
#include "api/media_errors/media_error.hpp"

namespace folioark::api::media_errors {

std::string_view text_prefix(MediaErrorKind kind) noexcept {
    switch (kind) {
        case MediaErrorKind::Io: return "I/O error: ";
        case MediaErrorKind::Parse: return "Parse error: ";
        case MediaErrorKind::UnsupportedFormat: return "Unsupported format: ";
        case MediaErrorKind::CorruptFile: return "Corrupt file: ";
    }
    return "";
}

// The base class is initialised first, so it copies the payload into the message before the
// payload is moved into its member.
MediaError::MediaError(MediaErrorKind kind, std::string payload)
    : std::runtime_error(std::string(text_prefix(kind)) + payload), kind_(kind), payload_(std::move(payload)) {}

}  // namespace folioark::api::media_errors
