#pragma once
// The follow-up on a book's files after its metadata changed, run in the background: the
// metadata written back into each payload of a format with a writer, a sidecar object per
// book file, and each file's catalogue name and folder recomputed from the naming pattern
// (the stored object keeps its key). Each job runs only as the metadata persistence settings
// ask, read anew at every run. Nothing reaches the caller: every failure is logged and ends
// a file's turn, a step or the run.

#include "core/repository/book_metadata.hpp"
#include "core/repository/metadata_update_payload.hpp"
#include "service/metadata_update/write_back.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::service::metadata_update {

struct PostUpdateInput {
    std::int64_t book_id = 0;
    core::repository::book_metadata::BookMetadataRow metadata;
    std::vector<std::string> authors;
    std::vector<std::string> categories;
    std::vector<std::string> tags;
    std::vector<std::string> moods;
    // All false unless the change was a hand edit that emptied fields.
    core::repository::MetadataClearFlags clear_flags;
};

// One run over the book's files; never throws.
runtime::Task<void> run_post_update_tasks(const PostUpdateServices& services, const PostUpdateInput& input);

// The book's stored metadata and name lists with no clear flags; nothing when the book has no
// metadata row or it cannot be read. A name list that cannot be read is taken as empty.
runtime::Task<std::optional<PostUpdateInput>> load_post_update_input(const core::db::Database& db, std::int64_t book_id);

// Starts, beside the calling task, a run for the book as it is stored now and returns at
// once; nobody waits for the run or hears of its outcome.
runtime::Task<void> spawn_post_update_for_book(PostUpdateServices services, std::int64_t book_id);

// Starts a run over the input a hand edit has just reloaded and returns at once.
runtime::Task<void> spawn_post_update_tasks(PostUpdateServices services, PostUpdateInput input);

// Starts one run per book, one book after another in the given order, each on the book as it
// is stored when its turn comes; returns at once. An empty list starts nothing.
runtime::Task<void> spawn_post_update_for_books(PostUpdateServices services, std::vector<std::int64_t> book_ids);

// The catalogue name and folder of a file under `pattern`: the expanded path's last component
// (the current name when that is no plain name) and the rest of the path ("" for none).
struct FileLocation {
    std::string file_name;
    std::string file_sub_path;
    bool operator==(const FileLocation&) const = default;
};
FileLocation location_by_pattern(const PostUpdateInput& input, const std::string& pattern,
                                 const std::string& current_name, bool folder_based);

}  // namespace folioark::service::metadata_update
