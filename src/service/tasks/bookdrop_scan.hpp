#pragma once
// The bookdrop scan: every new object under "bookdrop/" whose extension names a supported
// book format becomes a PENDING_REVIEW row, its review starting from what the file says; bytes
// under the name of a finalized or discarded file are a new file too, unless they are the bytes
// the server keeps there. A waiting row whose object is gone is DISCARDED once two scans at
// least missing_confirmation_seconds apart miss it and the store confirms each time; an empty
// listing judges no row. Run by the BOOKDROP_PERIODIC_SCANNING task, the poller and the rescan.

#include "service/core_names.hpp"

#include "core/blob/blob_store.hpp"
#include "core/db/database.hpp"
#include "platform/runtime/file_work.hpp"
#include "platform/runtime/runtime.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::service::tasks {

struct BookdropScanCounts {
    std::uint64_t new_files = 0;
    // Not a book file, or a file a racing scan or upload registered first.
    std::uint64_t skipped = 0;
    std::uint64_t discarded = 0;
    // New files whose row could not be written (a full disk, say): each is logged with why.
    std::uint64_t failed = 0;
    bool nothing_changed() const { return new_files == 0 && skipped == 0 && discarded == 0 && failed == 0; }
};

// The waiting files one scan asks the store for (each missed by its listing); the others
// missed wait for the next scans.
inline constexpr std::size_t max_store_looks_per_scan = 1000;

// The new files a scan reads before it registers them, in one transaction: what a scan stopped
// part way had read before its last batch is kept.
inline constexpr std::size_t bookdrop_register_batch = 64;

// "Bookdrop scan: {} new files, {} skipped, {} discarded (object gone)", and ", {} not
// registered (see the log)" after it when a new file could not be registered.
std::string bookdrop_summary(const BookdropScanCounts& counts);

// The original metadata of a new row from its file name, {"format":"EPUB","title":"Stem"}
// compact; none when the name has no extension or the extension is not a book format.
std::optional<std::string> bookdrop_original_metadata(std::string_view file_name);

// Throws ApiError Storage "Bookdrop prefix listing failed: {}" before writing anything when the
// listing fails, and the database error when the known keys or waiting rows cannot be read.
// Each new file is copied into `cache_root`'s spool to be read (an empty root: from its name
// only), as file work of the requester: a user's rescan takes that user's share, the poll none.
// A refusal of that work (runtime::FileWorkBusy, runtime::Cancelled) ends the scan, the files
// read before its batch registered (bookdrop_register_batch), and no file gone judged.
// Scans run one at a time: one that starts while another runs (a rescan beside the poller, two
// rescans) waits for it and then finds what it registered, rather than reading every new file
// a second time.
runtime::Task<BookdropScanCounts> scan_bookdrop(const db::Database& db, const blob::BlobStore& store,
                                                std::filesystem::path cache_root, runtime::FileWorkFor requester = {});

// The scans waiting for the one that runs, for the tests that order them.
std::size_t bookdrop_scans_waiting();

}  // namespace folioark::service::tasks
