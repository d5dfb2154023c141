#pragma once
// Seals the secrets users store (mail provider passwords and API tokens, service tokens) before
// they reach the database, and opens them again where they are used.
//
// A sealed value is "enc:v1:" followed by base64 of nonce, AES-256-GCM ciphertext and tag. The
// key lives in its own file in the data directory (created on first start, mode 0600), outside
// the database file and therefore outside its backups: a copied database alone reveals nothing.
// Values stored before sealing existed are plain text without the prefix; open() hands them
// back unchanged so they keep working, and the next write stores them sealed.
//
//   auto box = SecretBox::open_or_create(data_dir / SecretBox::key_file_name);
//   row.password = box->seal(request.password);
//   send_with(box->open(row.password));

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace folioark::service::secrets {

// A sealed value that cannot be opened: changed in the database, or sealed under another key
// (the key file was replaced). The text never holds the value.
class SecretError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SecretBox {
public:
    static constexpr std::string_view key_file_name = "secret.key";
    static constexpr std::string_view sealed_prefix = "enc:v1:";

    // Reads the key file, or creates it with a new random key (mode 0600) when it does not
    // exist. Throws SecretError for a key file that is unreadable or not a key, and
    // std::system_error when it cannot be created.
    static std::shared_ptr<const SecretBox> open_or_create(const std::filesystem::path& key_file);
    // A box over a given 32-byte key (tests).
    static std::shared_ptr<const SecretBox> from_key(std::string key);

    // The sealed form of `plaintext` (a fresh nonce each time, so equal inputs differ).
    std::string seal(std::string_view plaintext) const;
    // The plaintext of a stored value: sealed values are opened, others are taken as plain text
    // stored before sealing. Throws SecretError for a sealed value that does not open.
    std::string open(std::string_view stored) const;
    static bool is_sealed(std::string_view stored);

    explicit SecretBox(std::string key) : key_(std::move(key)) {}

private:
    std::string key_;
};

using SecretBoxHandle = std::shared_ptr<const SecretBox>;

}  // namespace folioark::service::secrets
