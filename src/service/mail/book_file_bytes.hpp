#pragma once
// Reading the local copy of a book file whole, for the mail transports.

#include "platform/runtime/runtime.hpp"

#include <filesystem>
#include <string>
#include <variant>

namespace folioark::service::mail {

// The file's bytes, or the I/O error's description. Runs on the blocking pool.
runtime::Task<std::variant<std::string, std::string>> read_whole_file(std::filesystem::path path);

}  // namespace folioark::service::mail
