#pragma once
// Writes a book's edited metadata into one of its stored files: the payload is fetched into
// the content cache, a private copy under "writeback" is rewritten by the format's writer, and
// the copy replaces the stored object under its unchanged key; the file's current hash, entity
// tag, size and the book's write time are recorded after the upload. What is sent is noted
// before the upload (core/repository/payload_write_pending.hpp): the next write-back of a file
// whose process died between the upload and its record records the stored object once the
// store shows that it holds what was sent.
//
// Two write-backs of the same file never overlap: each waits for its file's turn, held until
// the temporary copy is gone, so an object and its recorded hash, tag and size are never
// written by two write-backs at once. How many run at once is the follow-ups' bound (the
// "write-backs" row of the places table, post_update.hpp), whose place the caller holds.

#include "core/blob/blob_store.hpp"
#include "core/db/database.hpp"
#include "core/models/metadata_persistence_settings.hpp"
#include "core/repository/book_file.hpp"
#include "media/writer/metadata_writer.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace folioark::service::metadata_update {

inline constexpr std::string_view log_target = "folioark_api::metadata_update";

// What the follow-up work on a book's files needs of the server.
struct PostUpdateServices {
    core::db::Database db;
    core::blob::BlobStoreHandle store;
    std::filesystem::path cache_dir;
    // The user whose edit the work follows, whose share of the file work its rewrites take;
    // 0 for the server's own (a write-back resumed at a start).
    std::int64_t user = 0;
};

// Writes `metadata` into the file's payload. Returns normally also when the format settings
// leave the file alone (disabled, or larger than their limit), or when the file's row is gone.
// The caller holds the book's share (books::share_book_objects) across the call. Throws ApiError: the store's
// error for a payload that cannot be fetched or stored, Storage "Failed to create writeback
// dir: {}", "Failed to copy payload to writeback temp: {}", "Failed to open writeback temp:
// {}", Internal "Metadata writer failed: {}", Io from hashing, Database from recording.
runtime::Task<void> write_back_metadata(const PostUpdateServices& services,
                                        const core::repository::book_file::BookFileRow& file,
                                        const core::models::FormatSettings& settings,
                                        const media::writer::MetadataWriter& writer,
                                        media::writer::MetadataForWrite metadata);

// The extension of the temporary copy: the file name's (also of a name that is all extension,
// such as ".m4b"), lower-cased, else "bin".
std::string writeback_extension(std::string_view file_name);

// Removes the write-back files of one run from `directory`: every entry named `stem` followed
// by a dot (the copy, and the writer's sibling it builds the new file at). Blocking.
void remove_writeback_files(const std::filesystem::path& directory, const std::string& stem);

}  // namespace folioark::service::metadata_update
