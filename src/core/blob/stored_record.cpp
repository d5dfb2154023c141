/*
 * Holds a read to its StoredRecord in two steps: answer_differs compares the metadata before the
 * body is used, and recorded_source wraps the body so that pieces are counted, and hashed if
 * asked, as the reader pulls them. A short body or a wrong hash shows only at the end, so content
 * already passed on is unproven until next() has returned nothing.
 */
#include "core/blob/stored_record.hpp"

#include "platform/crypto/crypto.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>

namespace folioark::core::blob {
namespace {

constexpr std::string_view kRecordTarget = "folioark_core::blob";

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// A body that is not the recorded object: the store's fault, as an answer with an error of its
// own is, and logged here where the key is known.
// A body cut short is the transfer's failure (Failed); one of other bytes, or longer, is
// another object than the record's (NotAsRecorded).
BackendError refused_body(std::string_view key, std::string text, StorageFault fault = StorageFault::NotAsRecorded) {
    log::error(kRecordTarget, "A read was refused: the store's answer is not the recorded object", {{"key", key}, {"error", text}});
    return BackendError(std::move(text)).with_fault(fault);
}

class RecordedSource : public ByteSource {
public:
    RecordedSource(std::unique_ptr<ByteSource> inner, StoredRecord record, bool check_hash)
        : inner_(std::move(inner)), record_(std::move(record)) {
        // Looks at record_, since the parameter has been moved from by now. Without a hasher the
        // body is judged by its length alone.
        if (check_hash && !record_.sha256.empty()) hasher_.emplace(crypto::DigestKind::Sha256);
    }

    Task<std::optional<std::string>> next() override {
        // inner_ is empty after the end and after a refused body. Such a failure is thrown once
        // and later calls return nothing, so a reader must stop at the first exception and not
        // take what follows for a good end.
        if (!inner_) co_return std::nullopt;
        auto piece = co_await inner_->next();
        if (!piece) {
            inner_.reset();
            // Only a shorter body can differ here, as a longer one has already thrown. With a
            // record of 100 bytes, pieces of 60 and 30 end at 90 and fail.
            if (received_ != record_.size) {
                throw refused_body(record_.key,
                               fmt::format("the store's answer ended after {} bytes, the record holds {}", received_,
                                           record_.size),
                               StorageFault::Failed);
            }
            if (hasher_) {
                const std::string sha256 = crypto::to_hex(hasher_->finish());
                if (sha256 != lower(record_.sha256)) {
                    throw refused_body(record_.key, fmt::format("the store answered bytes with SHA-256 {}, the record holds {}", sha256,
                                               record_.sha256));
                }
            }
            co_return std::nullopt;
        }
        // Counted before the piece is handed on. With a record of 100 bytes, pieces of 60 and 50
        // make 110, so the second is dropped whole and the reader has had 60.
        received_ += piece->size();
        if (received_ > record_.size) {
            inner_.reset();
            throw refused_body(record_.key, fmt::format("the store's answer is longer than the {} bytes the record holds", record_.size));
        }
        if (hasher_) hasher_->update(*piece);
        co_return piece;
    }

private:
    std::unique_ptr<ByteSource> inner_;
    StoredRecord record_;
    std::optional<crypto::Hasher> hasher_;
    std::uint64_t received_ = 0;
};

}  // namespace

std::optional<std::string> answer_differs(const StoredRecord& record, const ObjectMetadata& answer, bool compare_tags) {
    if (answer.size != record.size) {
        return fmt::format("the store's answer is {} bytes long, the record holds {}", answer.size, record.size);
    }
    if (compare_tags && record.e_tag && answer.e_tag && !same_entity_tag(*record.e_tag, *answer.e_tag)) {
        return fmt::format("the store's answer has entity tag {}, the record holds {}", *answer.e_tag, *record.e_tag);
    }
    return std::nullopt;
}

std::unique_ptr<ByteSource> recorded_source(std::unique_ptr<ByteSource> inner, StoredRecord record, bool check_hash) {
    return std::make_unique<RecordedSource>(std::move(inner), std::move(record), check_hash);
}

}  // namespace folioark::core::blob
