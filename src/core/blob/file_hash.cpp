/*
 * Computes SHA-256 digests and gives them as hex text: a file is fed to one hasher block by block,
 * bytes in memory are hashed in one call, and both end in digest_to_hex, so equal content gives
 * equal text.
 */
#include "core/blob/file_hash.hpp"

#include "core/error/api_error.hpp"
#include "platform/crypto/crypto.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace folioark::core::blob {

std::string sha256_file_hex(const std::string& path) {
    // open takes a C string and would stop at the NUL, hashing the file of the shortened name.
    if (path.find('\0') != std::string::npos) throw ApiError::io("file name contained an unexpected NUL byte");
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw ApiError::io(std::error_code(errno, std::system_category()));
    crypto::Hasher hasher(crypto::DigestKind::Sha256);
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // A directory opens for reading but fails here; close may change errno, so the read's
            // value is kept first.
            int err = errno;
            ::close(fd);
            throw ApiError::io(std::error_code(err, std::system_category()));
        }
        if (n == 0) break;
        hasher.update(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return digest_to_hex(hasher.finish());
}

std::string sha256_hex(std::string_view bytes) { return digest_to_hex(crypto::sha256(bytes)); }

std::string digest_to_hex(std::string_view digest) { return crypto::to_hex(digest); }

}  // namespace folioark::core::blob
