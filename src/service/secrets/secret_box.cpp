/*
 * Keeps secrets encrypted with AES-256-GCM under a key held in a file. Opening the box creates
 * that file when it is absent or reads the existing one; the box is then handed out as a shared
 * const object whose key does not change. Sealed values are text, a marker prefix followed by
 * base64, and the prefix alone decides whether a stored value is decrypted or returned as it
 * stands.
 */
#include "service/secrets/secret_box.hpp"

#include "platform/crypto/aead.hpp"
#include "platform/crypto/crypto.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

namespace folioark::service::secrets {
namespace {

// The key is written as 64 hex digits and a line feed, so an operator can back it up or move it
// with ordinary tools.
std::string read_key(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw SecretError("Cannot read secret key file " + path.string());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    // Trailing line ends and spaces are gone by now, so a key file edited by hand still reads. The
    // 64 digits must decode to exactly 32 bytes; an empty or shortened file is refused.
    auto key = crypto::from_hex(text);
    if (!key || key->size() != crypto::aes256_key_size) {
        throw SecretError("Secret key file " + path.string() + " does not hold a 256-bit key");
    }
    return std::move(*key);
}

// Creates the file with a new key, exclusively: when another process made it first, its key is
// the one to use. Returns nothing in that case.
std::optional<std::string> create_key(const std::filesystem::path& path) {
    // O_EXCL makes the existence test and the creation one step, so two processes starting
    // together cannot both write a key and seal with different ones.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return std::nullopt;
        throw std::system_error(errno, std::generic_category(), "Cannot create secret key file " + path.string());
    }
    std::string key = crypto::random_bytes(crypto::aes256_key_size);
    const std::string text = crypto::to_hex(key) + "\n";
    std::size_t done = 0;
    // A write may take only part of the 65 bytes, so the loop continues from where it stopped, and
    // an interrupted call is repeated.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The error number is saved before close and unlink, which may overwrite it. The
            // partial file is removed because the next start would find it and refuse it as a key.
            const int err = errno;
            ::close(fd);
            ::unlink(path.c_str());
            throw std::system_error(err, std::generic_category(), "Cannot write secret key file " + path.string());
        }
        done += static_cast<std::size_t>(n);
    }
    ::fchmod(fd, 0600);  // whatever the umask left
    // The key is forced to disk before it is used: values sealed with a key lost in a crash could
    // not be opened again.
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (!synced) {
        ::unlink(path.c_str());
        throw std::system_error(errno, std::generic_category(), "Cannot write secret key file " + path.string());
    }
    return key;
}

}  // namespace

std::shared_ptr<const SecretBox> SecretBox::open_or_create(const std::filesystem::path& key_file) {
    if (!std::filesystem::exists(key_file)) {
        // An empty result means another process created the file first, so control falls through
        // to reading that key.
        if (auto created = create_key(key_file)) return std::make_shared<const SecretBox>(std::move(*created));
    }
    // A key readable by others is narrowed; the key itself stays valid.
    std::error_code ec;
    const auto perms = std::filesystem::status(key_file, ec).permissions();
    // A mode of 0640 has a group bit set and becomes 0600, while 0600 is left alone. A failure to
    // narrow it is ignored, and the key is still read.
    if (!ec && (perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all)) !=
                   std::filesystem::perms::none) {
        std::filesystem::permissions(key_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     ec);
    }
    return std::make_shared<const SecretBox>(read_key(key_file));
}

std::shared_ptr<const SecretBox> SecretBox::from_key(std::string key) {
    if (key.size() != crypto::aes256_key_size) throw SecretError("A secret key must be 32 bytes");
    return std::make_shared<const SecretBox>(std::move(key));
}

bool SecretBox::is_sealed(std::string_view stored) { return stored.starts_with(sealed_prefix); }

std::string SecretBox::seal(std::string_view plaintext) const {
    return std::string(sealed_prefix) + crypto::base64_encode(crypto::aes256_gcm_seal(key_, plaintext));
}

std::string SecretBox::open(std::string_view stored) const {
    // A value without the prefix is returned unchanged, so secrets stored as plain text stay
    // readable.
    if (!is_sealed(stored)) return std::string(stored);
    const auto raw = crypto::base64_decode(stored.substr(sealed_prefix.size()));
    if (!raw) throw SecretError("A stored secret is damaged");
    auto plain = crypto::aes256_gcm_open(key_, *raw);
    // GCM authenticates what it decrypts, so a different key or an altered value gives no result
    // instead of wrong text. An empty secret is still a result and opens to an empty string.
    if (!plain) throw SecretError("A stored secret cannot be opened with the current key");
    return std::move(*plain);
}

}  // namespace folioark::service::secrets
