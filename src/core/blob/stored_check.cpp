/*
 * Writes objects and checks them with a HEAD before a record of them is handed back, and works out
 * digests that let a local file, a HEAD's answer and an object read back be compared. The two
 * verified puts hash the bytes, send them through Unrecorded, give verify_stored the size, MD5 and
 * answered tag, and build the StoredRecord from what the HEAD showed. If the check throws, no
 * record is returned and the object may still lie in the store.
 */
#include "core/blob/stored_check.hpp"

#include "core/blob/document_samples.hpp"
#include "core/blob/entity_tag.hpp"
#include "core/error/api_error.hpp"
#include "core/error/error_text.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>

namespace folioark::core::blob {
namespace {

constexpr std::string_view kStoredCheckTarget = "folioark_core::blob";

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Folds only A to F, which is enough for hexadecimal text; other capitals pass unchanged.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Passes the bytes of a file on to the upload and hashes them, so that the check after the
// upload and the record need no second read of the file.
class Md5Reader : public FileReader {
public:
    explicit Md5Reader(std::shared_ptr<FileReader> inner)
        : inner_(std::move(inner)), hasher_(crypto::DigestKind::Md5), sha256_(crypto::DigestKind::Sha256) {}
    // Hashes exactly the n bytes the inner reader delivered, not the size asked for, so a short
    // read adds no stale buffer content to the digests.
    std::size_t read(char* buffer, std::size_t size) override {
        const std::size_t n = inner_->read(buffer, size);
        hasher_.update(buffer, n);
        sha256_.update(buffer, n);
        return n;
    }
    // Finishes the hasher, so each digest is asked for once, and only after the put has completed
    // and the bytes have gone through read.
    std::string hex() { return crypto::to_hex(hasher_.finish()); }
    std::string sha256_hex() { return crypto::to_hex(sha256_.finish()); }

private:
    std::shared_ptr<FileReader> inner_;
    crypto::Hasher hasher_;
    crypto::Hasher sha256_;
};

}  // namespace

std::optional<std::string> md5_of_etag(const std::optional<std::string>& etag) {
    if (!etag) return std::nullopt;
    std::string_view tag = *etag;
    // A quoted MD5 is 34 characters and becomes 32 here. A multipart tag with "-3" still has 34
    // after the quotes go, and a weak tag starts with W and keeps its quotes, so both fail the
    // length test below. The size test keeps a lone quote from counting as a pair.
    if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') tag = tag.substr(1, tag.size() - 2);
    if (tag.size() != 32) return std::nullopt;
    for (const char c : tag) {
        if (!is_hex_digit(c)) return std::nullopt;
    }
    return ascii_lower(tag);
}

runtime::Task<ObjectMetadata> verify_stored(const BlobStore& store, std::string key, std::uint64_t expected_size,
                                            std::optional<std::string> expected_md5, std::string what,
                                            std::optional<std::string> written_tag) {
    ObjectMetadata stored;
    std::optional<ApiError> failure;
    try {
        auto head = store.head(key);
        stored = co_await std::move(head);
    } catch (const ApiError& e) {
        failure = e;
    }
    if (failure) {
        // Absent right after the write: the store did not keep what it acknowledged.
        const StorageFault fault =
            failure->kind() == ApiErrorKind::NotFound ? StorageFault::Mismatch : failure->storage_fault();
        throw ApiError::storage(fmt::format("Stored {} could not be verified: {}", what, failure->text()))
            .with_storage_fault(fault);
    }
    // The size is compared whether or not there are tags; on a store that gives none it is the
    // only thing checked beyond the object's presence.
    if (stored.size != expected_size) {
        throw ApiError::storage(fmt::format("Stored {} holds {} bytes, expected {}", what, stored.size, expected_size))
            .with_storage_fault(StorageFault::Mismatch);
    }
    if (written_tag && stored.e_tag && !same_entity_tag(*stored.e_tag, *written_tag)) {
        const auto written_md5 = md5_of_etag(written_tag);
        if (expected_md5 && written_md5 && *written_md5 == ascii_lower(*expected_md5)) {
            // A HEAD tag that states no MD5, such as a multipart one, goes into the message as it
            // is.
            const auto held = md5_of_etag(stored.e_tag);
            throw ApiError::storage(fmt::format("Stored {} holds other content (MD5 {}, expected {})", what,
                                                held.value_or(*stored.e_tag), *expected_md5))
                .with_storage_fault(StorageFault::Mismatch);
        }
        throw ApiError::storage(fmt::format("Stored {} is another object than the one written (entity tag {}, the write "
                                            "answered {})",
                                            what, *stored.e_tag, *written_tag))
            .with_storage_fault(StorageFault::Mismatch);
    }
    co_return stored;
}

namespace {

// Size and tag come from the HEAD where it gives them, while the SHA-256 is of the bytes sent.
// source_sha256 stays unset.
StoredRecord record_of(std::string key, const ObjectMetadata& stored, std::string sha256,
                       std::optional<std::string> written_tag) {
    StoredRecord record;
    record.key = std::move(key);
    record.size = stored.size;
    record.sha256 = std::move(sha256);
    record.e_tag = stored.e_tag ? stored.e_tag : std::move(written_tag);
    return record;
}

}  // namespace

runtime::Task<StoredRecord> put_bytes_verified(const BlobStore& store, std::string key, std::string bytes,
                                               std::optional<std::string> content_type, std::string what) {
    // Size and both digests are taken before bytes is moved into the put, since the string's
    // content cannot be relied on afterwards.
    const std::uint64_t size = bytes.size();
    std::string md5 = crypto::to_hex(crypto::md5(bytes));
    std::string sha256 = crypto::to_hex(crypto::sha256(bytes));
    auto put = Unrecorded::put_bytes(store, key, std::move(bytes), std::move(content_type));
    auto written = co_await std::move(put);
    auto verify = verify_stored(store, key, size, std::move(md5), std::move(what), written.e_tag);
    const ObjectMetadata stored = co_await std::move(verify);
    co_return record_of(std::move(key), stored, std::move(sha256), std::move(written.e_tag));
}

runtime::Task<StoredRecord> put_reader_verified(const BlobStore& store, std::string key,
                                                std::shared_ptr<FileReader> file,
                                                std::optional<std::string> content_type, std::string what) {
    // The coroutine keeps its own reference to the hashing reader, because the digests are read
    // from it after the upload is done.
    auto hashing = std::make_shared<Md5Reader>(std::move(file));
    auto put = Unrecorded::put_reader(store, key, hashing, std::move(content_type));
    auto written = co_await std::move(put);
    // The expected size is the one the put answered, as nothing here measures the file itself.
    auto verify = verify_stored(store, key, written.size, hashing->hex(), std::move(what), written.e_tag);
    const ObjectMetadata stored = co_await std::move(verify);
    co_return record_of(std::move(key), stored, hashing->sha256_hex(), std::move(written.e_tag));
}

ObjectMetadata metadata_of(const StoredRecord& record) {
    ObjectMetadata meta;
    meta.location = record.key;
    meta.size = record.size;
    meta.e_tag = record.e_tag;
    return meta;
}

// One pass over the file feeds three hashers: SHA-256 and MD5 of the whole, and an MD5 that starts
// afresh at each kPartSize boundary. The tags are given their quotes here so that they have the
// form of a store's entity tag.
SentDigest digest_for_put(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw ApiError::io(fmt::format("Failed to open {}: {}", path, std::error_code(errno, std::system_category()).message()));
    }
    crypto::Hasher sha256(crypto::DigestKind::Sha256);
    crypto::Hasher whole(crypto::DigestKind::Md5);
    crypto::Hasher part(crypto::DigestKind::Md5);
    std::string part_digests;
    std::uint64_t in_part = 0;
    std::uint64_t parts = 0;
    SentDigest digest;
    std::string buffer(64 * 1024, '\0');
    for (;;) {
        const auto n = ::read(fd, buffer.data(), buffer.size());
        // An interrupted read has delivered nothing, so it is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved before close, which may overwrite it.
            const auto error = std::error_code(errno, std::system_category());
            ::close(fd);
            throw ApiError::io(fmt::format("Failed to read {}: {}", path, error.message()));
        }
        if (n == 0) break;
        std::string_view rest(buffer.data(), static_cast<std::size_t>(n));
        sha256.update(rest);
        whole.update(rest);
        digest.size += rest.size();
        while (!rest.empty()) {
            // A read can straddle a part boundary, so it is split there. With 10 KiB left in the
            // part, a full 64 KiB read gives 10 KiB to this part and the loop goes on with the
            // other 54.
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), kPartSize - in_part));
            part.update(rest.substr(0, take));
            rest.remove_prefix(take);
            in_part += take;
            if (in_part == kPartSize) {
                // The digest itself is appended, not its hexadecimal text, because the multipart
                // tag is the MD5 of the joined digests. The finished hasher is then replaced by a
                // new one for the next part.
                part_digests += part.finish();
                part = crypto::Hasher(crypto::DigestKind::Md5);
                in_part = 0;
                ++parts;
            }
        }
    }
    ::close(fd);
    digest.sha256 = crypto::to_hex(sha256.finish());
    digest.md5_tag = fmt::format("\"{}\"", crypto::to_hex(whole.finish()));
    // parts counts full parts up to here. A file of two parts and one byte gets its remainder
    // added and a tag ending in "-3"; one of exactly two parts ends in "-2"; one shorter than a
    // part has no parts_tag.
    if (parts > 0) {
        if (in_part > 0) {
            part_digests += part.finish();
            ++parts;
        }
        digest.parts_tag = fmt::format("\"{}-{}\"", crypto::to_hex(crypto::md5(part_digests)), parts);
    }
    return digest;
}

// False means not shown to be the sent object, rather than shown to be another: a HEAD without a
// tag gives false even when the sizes agree.
bool holds_sent(const ObjectMetadata& held, const SentDigest& sent, const std::optional<std::string>& written_tag) {
    if (held.size != sent.size || !held.e_tag) return false;
    return same_entity_tag(*held.e_tag, sent.md5_tag) || (sent.parts_tag && same_entity_tag(*held.e_tag, *sent.parts_tag)) ||
           (written_tag && same_entity_tag(*held.e_tag, *written_tag));
}

runtime::Task<std::optional<ReadBack>> read_back_stored(const BlobStore& store, std::string key, ObjectMetadata head) {
    // The raw view: what is read back here is hashed against what the HEAD showed, never served.
    auto opening = Unrecorded::get_stream(store, key);
    auto opened = co_await std::move(opening);
    // Where the HEAD gave no tag, the size alone decides whether the GET opened the same object.
    if (opened.metadata.size != head.size || (head.e_tag && !same_optional_entity_tag(opened.metadata.e_tag, head.e_tag))) {
        co_return std::nullopt;
    }
    crypto::Hasher hasher(crypto::DigestKind::Sha256);
    DocumentSampler samples;
    std::uint64_t seen = 0;
    // The loop goes on at equality so that one more next() can show the end or a surplus. With a
    // size of 100, reaching 100 asks again: no piece ends the loop, one more byte makes 101 and is
    // refused below. An empty object enters the loop for the same reason.
    while (seen <= head.size) {
        auto piece = co_await opened.stream.next();
        if (!piece) break;
        hasher.update(*piece);
        samples.update(*piece);
        seen += piece->size();
    }
    opened.stream.reset();
    if (seen != head.size) co_return std::nullopt;
    co_return ReadBack{crypto::to_hex(hasher.finish()), samples.finish()};
}

// Catches every exception, not just ApiError, so cleaning up does not replace the error of the
// write that failed. what is a view read after the await, so its text must stay alive until the
// task has finished.
runtime::Task<void> remove_unclaimed_object(const BlobStore& store, std::string key, std::string_view what) {
    std::exception_ptr failure;
    try {
        auto removal = store.delete_if_exists(key);
        co_await std::move(removal);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        log::warn(kStoredCheckTarget, "Failed to remove the object of a failed write (left for orphan GC)",
                  {{"key", key}, {"object", what}, {"error", error_text(failure)}});
    } else {
        log::info(kStoredCheckTarget, "Removed the object of a failed write", {{"key", key}, {"object", what}});
    }
}

}  // namespace folioark::core::blob
