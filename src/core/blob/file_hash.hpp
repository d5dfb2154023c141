#pragma once
// Content hashes: SHA-256 as 64 lower-case hexadecimal digits.

#include <string>
#include <string_view>

namespace folioark::core::blob {

// Hash of a local file, read in 64 KiB blocks with constant memory. Blocking: run it on the
// blocking pool. Failures (missing file, directory, unreadable, NUL in the path) throw
// ApiError of kind Io.
std::string sha256_file_hex(const std::string& path);
std::string sha256_hex(std::string_view bytes);
// The 32 digest bytes as text.
std::string digest_to_hex(std::string_view digest);

}  // namespace folioark::core::blob
