#pragma once
// Where a regenerated or generated cover comes from: the cover embedded in the book's
// primary file, or a placeholder drawn from its title and authors.

#include "core/blob/blob_store.hpp"
#include "core/db/database.hpp"
#include "media/cover/raster.hpp"
#include "media/image/image_decoder.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/file_work.hpp"
#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::service::covers {

// How long a cover may take to come out of an untrusted book file before the request gives
// up on it (a crafted archive or PDF must not hold a request for ever).
inline constexpr std::chrono::seconds kExtractionTimeLimit{60};

// extract_cover_jpeg in a child process, bounded by `limit`: the JPEG bytes, nothing when the
// file has no cover; MediaError of the reader's kind and text; core::ApiError Internal "Cover
// extraction timed out after {} s" past the limit, the child killed by then, so that no thread
// or process keeps working on the file.
//
// The child holds a place of the server's child process pool (runtime::take_child_slot) from
// its start to its reaping; while every place is taken the call waits, without a thread, and
// gives up with runtime::Cancelled, no child started, once `gone` is cancelled.
// `caller`: whose share of the child processes it takes.
runtime::Task<std::optional<std::string>> extract_cover_jpeg_limited(std::string format, std::filesystem::path path,
                                                                      runtime::CancellationToken gone = {},
                                                                      std::chrono::milliseconds limit = kExtractionTimeLimit,
                                                                      runtime::CallerKey caller = runtime::CallerKey::server());

// The process that extract_cover_jpeg_limited starts is this same program with this flag, the
// format and the path; the program's main hands such a run to run_cover_extraction_child
// before anything else, and returns what it returns.
inline constexpr std::string_view kCoverExtractionChildFlag = "--cover-extraction-child";
bool is_cover_extraction_child(int argc, char** argv);
int run_cover_extraction_child(int argc, char** argv);

// The cover of the book's first flagged file, read from a local copy of its stored payload.
// NotFound "Book {} not found", "No file found for book {}", "Library path not found";
// Internal "Cover extraction failed: {}" (also for a file without a cover) and "Failed to
// decode extracted cover: {}". runtime::Cancelled when the requester is gone before the
// extraction's child could start; the decoding is file work within the requester's share.
runtime::Task<media::image::DecodedImage> regenerate_from_book_file(const core::db::Database& db,
                                                                    const core::blob::BlobStore& store,
                                                                    std::int64_t book_id,
                                                                    runtime::FileWorkFor requester = {});

// A 1200x1600 placeholder with the title ("Unknown Title" when empty) and the authors by name
// ("Unknown Author" without any). NotFound "No metadata found for book {}".
runtime::Task<media::cover::Raster> render_custom_cover(const core::db::Database& db, std::int64_t book_id);

// The top-left square of the picture (side = the shorter side).
media::cover::Raster crop_to_square(const media::cover::Raster& image);

}  // namespace folioark::service::covers
