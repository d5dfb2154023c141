#pragma once
// Rewritten payloads on their way to the store (table payload_write_pending): what a write-back
// sent under a file's key, noted before the PUT and cleared by the transaction that records it,
// so that the next write-back of the file knows the object a killed process left unrecorded.

#include "core/db/connection.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::core::repository::payload_write_pending {

struct PendingPayload {
    std::int64_t book_file_id = 0;
    std::string object_key;
    std::int64_t size = 0;
    std::string sha256;
    // The tags the store gives the bytes (the MD5, and the multipart form for a large upload).
    std::string md5_tag;
    std::optional<std::string> parts_tag;
    // The KOReader document id of the bytes, when it could be computed.
    std::optional<std::string> partial_md5;
    // The content hash of the file the bytes were made from (its row's hash then); nothing on
    // a note from before it was kept.
    std::optional<std::string> source_sha256;
};

// Notes `payload` for its file, in place of what was noted before.
void note(db::Connection& writer, const PendingPayload& payload);
std::optional<PendingPayload> find(db::Connection& conn, std::int64_t book_file_id);
void clear(db::Connection& writer, std::int64_t book_file_id);
// The keys every note names.
std::vector<std::string> list_object_keys(db::Connection& conn);

}  // namespace folioark::core::repository::payload_write_pending
