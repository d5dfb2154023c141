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

// What a walk of the import directory found: the book files (regular files with a book
// extension, any depth; hidden names and "__MACOSX" skipped) and, for the operator, one line
// per entry it left out ("{path}: {why}"): a book name that is no regular file (a FIFO
// would block the read for ever), a directory it cannot list, a directory reached again
// through a link (each directory, known by device and inode, is walked once: links back up
// the tree would otherwise make the walk endless).
struct BookFileWalk {
    std::vector<std::string> files;
    std::vector<std::string> skipped;
};
BookFileWalk collect_book_files(const std::string& dir);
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
