#pragma once
// The metadata a bookdrop review starts from: what the file itself says, read as an upload into
// a library reads it, over what its name gives ({"format":"EPUB","title":"the name's stem"}).

#include "core/blob/blob_store.hpp"
#include "platform/runtime/file_work.hpp"
#include "platform/runtime/runtime.hpp"

#include <cstdint>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>

namespace folioark::service::bookdrop {

// An intake object larger than this is not copied to be read: its review starts from its name.
inline constexpr std::uint64_t max_read_intake_bytes = 512ull * 1024 * 1024;

// `from_name` (a compact JSON object) with the title, subtitle, authors, publisher, published
// date, language, ISBNs, series and page count that the file at `local` holds; `from_name`
// unchanged when the file says none of them or cannot be read (which the reader logs, naming
// `file_name`). Compact, members in ascending name order. Blocking: run it as file work.
std::string with_file_metadata(const std::string& from_name, const std::filesystem::path& local, std::string_view file_name);

// What was read of an intake object: its metadata, and the bytes that said it (their SHA-256
// and the entity tag of the store's answer), none when the object was not read.
struct IntakeRead {
    std::string metadata;
    std::optional<std::string> sha256;
    std::optional<std::string> e_tag;
    // The store holds other bytes under the key than its listing showed: written since.
    bool changed = false;
};

// The same for an object of the store as its listing showed it (`size`, `e_tag`), copied into
// the cache root's spool, held to that listing (another object under the key is not read),
// read as file work of the requester (none: the server's own) and removed again; `from_name`
// alone when the object is larger than max_read_intake_bytes or cannot be copied. The file
// work's refusals (runtime::FileWorkBusy, runtime::Cancelled) are thrown, the spool copy
// removed.
runtime::Task<IntakeRead> read_intake_object(std::string from_name, const core::blob::BlobStore& store, std::string key,
                                             std::uint64_t size, std::optional<std::string> e_tag,
                                             std::filesystem::path cache_root, std::string file_name,
                                             runtime::FileWorkFor requester = {});

}  // namespace folioark::service::bookdrop
