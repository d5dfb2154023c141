#pragma once
// `import DIR --library ID [--path-id ID] [--dry-run]`: loads a directory tree of book files
// into one library through the ingest pipeline, one result line per file in list order and
// a summary.
//
// Files are spooled, read and stored several at a time; their books are committed so that
// the run behaves as if the files were taken one after another in list order: of two files
// with the same content the first in the list is the one imported.

#include "app/cli/cli.hpp"
#include "config/app_config.hpp"
#include "core/db/database.hpp"
#include "platform/runtime/runtime.hpp"

#include <string>
#include <vector>

namespace folioark::bin::commands::import {

// Appends the book files under `dir` (any depth; hidden names and "__MACOSX" skipped,
// symbolic links followed) in listing order.
void collect_book_files(const std::string& dir, std::vector<std::string>& out);
// Path order component by component, each compared as bytes; a leading run sorts first.
bool path_less(const std::string& a, const std::string& b);

struct FileKind {
    std::string extension;  // what chooses the format reader
    std::string book_type;  // the BookFileType name
};
// The kind of a file name, or nothing when it is no book file we read ("x.fb2.gz" is FB2).
std::optional<FileKind> book_file_kind(std::string_view file_name);

// The memory allocator's settings for an import; called before the runtime starts its threads.
void prepare_process();

runtime::Task<void> run(const folioark::config::AppConfig& config, const core::db::Database& db, const app::cli::Import& args);

}  // namespace folioark::bin::commands::import
