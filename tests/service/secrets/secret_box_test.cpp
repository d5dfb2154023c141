// Sealing stored secrets: the key file (made once, owner-only, reused), the sealed form, values
// stored in clear before sealing, and values that were changed or sealed under another key.

#include "service/secrets/secret_box.hpp"

#include "platform/crypto/crypto.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace folioark::service::secrets {
namespace {

namespace fs = std::filesystem;
using folioark::testing::TempDir;

TEST(SecretBox, KeyFileIsMadeOnceOwnerOnlyAndReused) {
    TempDir dir;
    const auto key_file = dir.path() / SecretBox::key_file_name;
    const auto first = SecretBox::open_or_create(key_file);
    ASSERT_TRUE(fs::exists(key_file));
    struct stat st {};
    ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto sealed = first->seal("hunter2");

    const auto again = SecretBox::open_or_create(key_file);
    EXPECT_EQ(again->open(sealed), "hunter2") << "a restart reads the same key";

    // A key file left readable by others is narrowed to the owner.
    fs::permissions(key_file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    SecretBox::open_or_create(key_file);
    ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A damaged key file is refused, not replaced: with a new key, values already sealed could no
    // longer be opened.
    std::ofstream(key_file, std::ios::trunc) << "not a key\n";
    EXPECT_THROW(SecretBox::open_or_create(key_file), SecretError);
}

TEST(SecretBox, SealsWithAFreshNonceAndOpensOnlyWhatItSealed) {
    const auto box = SecretBox::from_key(std::string(32, 'k'));
    const auto other = SecretBox::from_key(std::string(32, 'o'));
    const auto a = box->seal("app-password");
    const auto b = box->seal("app-password");
    EXPECT_TRUE(a.starts_with("enc:v1:"));
    EXPECT_NE(a, b) << "equal secrets do not look equal in the database";
    EXPECT_EQ(a.find("app-password"), std::string::npos);
    EXPECT_EQ(box->open(a), "app-password");
    EXPECT_EQ(box->open(box->seal("")), "");

    // A value without the enc:v1: prefix is taken as stored in clear and returned as it is, so
    // rows from before sealing stay readable.
    EXPECT_EQ(box->open("stored before sealing"), "stored before sealing");
    EXPECT_FALSE(SecretBox::is_sealed("stored before sealing"));

    // The prefix enc:v1: is 7 characters long, so substr(7) is the base64 part. Flipping one bit
    // of the decoded bytes and encoding them again gives a well-formed value that only the
    // integrity check can refuse.
    auto raw = *crypto::base64_decode(a.substr(7));
    raw[20] = static_cast<char>(raw[20] ^ 1);
    const struct {
        const char* why;
        std::string stored;
        const SecretBox* box;
    } refused[] = {
        {"a changed byte", "enc:v1:" + crypto::base64_encode(raw), box.get()},
        {"sealed under another key", a, other.get()},
        {"not base64", "enc:v1:***", box.get()},
        {"too short", "enc:v1:" + crypto::base64_encode("abc"), box.get()},
    };
    // Each row must throw SecretError and nothing else. ADD_FAILURE does not end the test, so the
    // remaining rows still run.
    for (const auto& r : refused) {
        try {
            r.box->open(r.stored);
            ADD_FAILURE() << r.why;
        } catch (const SecretError& e) {
            // These messages may end up in logs, so they must not carry the secret.
            EXPECT_EQ(std::string(e.what()).find("app-password"), std::string::npos) << r.why;
        }
    }
}

}  // namespace
}  // namespace folioark::service::secrets
