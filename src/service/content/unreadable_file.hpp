#pragma once
// A stored book file whose own bytes its reader cannot open or parse (random bytes under a
// ".cbz" name, a truncated PDF, a damaged archive). The catalogue keeps such a file as a book,
// so every route that reads one answers the same client error naming the file and what the
// reader found, rather than a server fault: the server is fine, the file is not.

#include "core/error/api_error.hpp"

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::service::content {

// 400 "Could not read {file_name}: {reason}".
core::ApiError unreadable_file(std::string_view file_name, std::string_view reason);

// The reader's text when `error` is one of the media readers' failures about the file's
// content (archive, EPUB package or entry, PDF, audio tags, format processor, a read that went
// past the file's work budget); nothing for any
// other failure, such as a comic page number past the last page.
std::optional<std::string> unreadable_reason(const std::exception& error);

// Rethrows `error` as unreadable_file when unreadable_reason knows it; returns otherwise.
void throw_if_unreadable(const std::exception& error, std::string_view file_name);

}  // namespace folioark::service::content
