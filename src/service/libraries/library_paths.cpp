/*
 * Compares the requested paths with the stored rows by exact string, inserts the missing ones,
 * then moves books off the rows to be dropped before deleting those rows. Inserting first lets a
 * path added by the same call take over the books.
 */
#include "service/libraries/library_paths.hpp"

#include "core/repository/book.hpp"
#include "core/repository/library_path.hpp"
#include "platform/log/log.hpp"

#include <optional>
#include <set>

namespace folioark::service::libraries {

namespace path_repo = core::repository::library_path;

namespace {

constexpr std::string_view kLibraryPathsTarget = "folioark_api::libraries";

}  // namespace

PathChange replace_paths(db::Connection& c, std::int64_t library_id, const std::vector<std::string>& requested) {
    PathChange out;
    const std::set<std::string> wanted(requested.begin(), requested.end());
    std::set<std::string> have;
    const auto existing_paths = path_repo::find_by_library(c, library_id);
    for (const auto& p : existing_paths) have.insert(p.path);
    for (const auto& text : requested) {
        if (have.contains(text)) continue;
        path_repo::insert(c, library_id, text);
        out.paths_added = true;
    }
    std::vector<std::int64_t> removed;
    for (const auto& p : existing_paths) {
        if (!wanted.contains(p.path)) removed.push_back(p.id);
    }
    // Nothing to drop, so no book is touched; paths_added may still be true.
    if (removed.empty()) return out;

    const auto books = core::repository::book::find_live_ids_by_paths(c, removed);
    std::optional<std::int64_t> surviving;
    // Read again because existing_paths predates the inserts: with /a stored and /b requested,
    // only this second read finds /b.
    for (const auto& p : path_repo::find_by_library(c, library_id)) {
        if (wanted.contains(p.path)) {
            surviving = p.id;
            break;
        }
    }
    // An empty request ends here: every stored row is in removed, none is wanted, and all of them
    // stay.
    if (!surviving) {
        log::warn(kLibraryPathsTarget, "Refusing to remove library paths: no surviving path to reattach books to",
                  {{"library_id", library_id}});
        return out;
    }
    for (const auto book_id : books) {
        core::repository::book::soft_delete(c, book_id);
        // Reattached in the same step, so the later lookup of deleted books by removed path does
        // not return this one again.
        core::repository::book::set_library(c, book_id, library_id, *surviving);
    }
    // The books already in the trash move too: the path's cascade would otherwise destroy them
    // outright, past the books' turns and with their objects left behind, while an upload of
    // one of them may be bringing it back.
    for (const auto book_id : core::repository::book::find_deleted_ids_by_paths(c, removed)) {
        core::repository::book::set_library(c, book_id, library_id, *surviving);
    }
    if (!books.empty()) {
        log::info(kLibraryPathsTarget, "Library path removal soft-deleted books",
                  {{"library_id", library_id},
                   {"removed_paths", static_cast<std::int64_t>(removed.size())},
                   {"soft_deleted_books", static_cast<std::int64_t>(books.size())}});
    }
    // Last, once the books found under these rows hang on the surviving path.
    for (const auto path_id : removed) path_repo::delete_(c, path_id);
    // Books that were already in the trash are moved but not reported.
    out.removed_books = books;
    return out;
}

}  // namespace folioark::service::libraries
