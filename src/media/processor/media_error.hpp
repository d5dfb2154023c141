#pragma once
// The one error type of the format processors and metadata writers. Its text is the kind's
// prefix followed by the payload, so callers can log or show it as it stands.

#include "core/budget/work_budget.hpp"

#include <stdexcept>
#include <string>
#include <string_view>

namespace folioark::media::processor {

enum class MediaErrorKind { Io, Parse, UnsupportedFormat, Corrupt };

class MediaError : public std::runtime_error {
public:
    MediaError(MediaErrorKind kind, std::string message);

    static MediaError io(std::string message) { return {MediaErrorKind::Io, std::move(message)}; }
    static MediaError parse(std::string message) { return {MediaErrorKind::Parse, std::move(message)}; }
    static MediaError unsupported_format(std::string message) {
        return {MediaErrorKind::UnsupportedFormat, std::move(message)};
    }
    static MediaError corrupt(std::string message) { return {MediaErrorKind::Corrupt, std::move(message)}; }

    MediaErrorKind kind() const noexcept { return kind_; }
    // The payload alone, without the kind's prefix.
    const std::string& message() const noexcept { return message_; }

private:
    MediaErrorKind kind_;
    std::string message_;
};

// Runs a processor's read of a file: a read that goes past its work budget fails as the file's
// Parse error with the budget's text, as any other file the processor cannot read.
template <typename Fn>
auto within_budget(Fn&& read) -> decltype(read()) {
    try {
        return read();
    } catch (const core::budget::BudgetExceeded& e) {
        throw MediaError::parse(e.what());
    }
}

}  // namespace folioark::media::processor
