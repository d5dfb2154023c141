#include "bin/commands/scan.hpp"

#include "bin/commands/common.hpp"
#include "core/blob/blob_store.hpp"
#include "core/repository/library.hpp"
#include "media/scan/scan_helpers.hpp"

#include <fmt/format.h>

#include <map>
#include <vector>

namespace folioark::bin::commands::scan {
namespace {

namespace repo = core::repository;

// The payload objects under "books/" by (book id, file id), and the keys there that do not
// have the canonical form. The local backend's walk never enters a linked directory, so a
// symbolic-link cycle under the store root cannot make it run forever.
struct BookObjectListing {
    std::map<std::pair<std::int64_t, std::int64_t>, core::blob::ObjectMetadata> objects;
    std::vector<std::string> non_canonical_keys;
};

runtime::Task<BookObjectListing> list_book_objects(const core::blob::BlobStore& store) {
    BookObjectListing out;
    core::blob::ObjectListing listing = store.list_prefix("books/");
    while (auto item = co_await listing.next()) {
        if (auto pair = media::scan::parse_object_key(item->location)) out.objects.insert_or_assign(*pair, std::move(*item));
        else out.non_canonical_keys.push_back(item->location);
    }
    co_return out;
}

}  // namespace

runtime::Task<void> run(const api::config::AppConfig& config, const core::db::Database& db, const api::cli::Scan& args) {
    const auto store = open_command_store(config);
    if (!args.library_id && !args.all) fail("Specify a library ID or use --all to scan all libraries\n");

    std::vector<repo::library::LibraryRow> libraries;
    if (args.all) {
        try {
            libraries = co_await repo::library::find_all(db);
        } catch (const core::ApiError& e) {
            fail(fmt::format("Failed to fetch libraries: {}\n", e.text()));
        }
        if (libraries.empty()) {
            print("No libraries found.\n");
            co_return;
        }
    } else {
        const std::int64_t id = *args.library_id;
        std::optional<repo::library::LibraryRow> library;
        try {
            library = co_await repo::library::find_by_id(db, id);
        } catch (const core::ApiError& e) {
            fail(fmt::format("Failed to fetch library: {}\n", e.text()));
        }
        if (!library) fail(fmt::format("Library {} not found\n", id));
        libraries.push_back(std::move(*library));
    }

    std::optional<BookObjectListing> listing;
    std::optional<std::string> listing_failure;
    auto take_listing = [&]() -> runtime::Task<void> {
        try {
            listing = co_await list_book_objects(*store);
        } catch (const core::ApiError& e) {
            listing_failure = e.text();
        }
    };

    if (args.dry_run) {
        std::string out = "Dry run - would reconcile the following libraries against the object store:\n";
        for (const auto& l : libraries) out += fmt::format("  Library {} ({})\n", l.id, l.name);
        print(out);
        co_await take_listing();
        if (listing_failure) {
            std::fflush(stdout);
            std::fputs(fmt::format("Failed to list objects: {}\n", *listing_failure).c_str(), stderr);
            co_return;
        }
        print(fmt::format("Object store: {} payload objects under books/ ({} non-canonical keys)\n", listing->objects.size(),
                          listing->non_canonical_keys.size()));
        co_return;
    }

    co_await take_listing();
    if (listing_failure) fail(fmt::format("Failed to list objects: {}\n", *listing_failure));
    // Reconciling needs the library reconciliation of the scanner, which this build does not
    // have yet: refuse before anything is touched instead of reporting a scan that did nothing.
    fail("Library reconciliation is not available in this build; use --dry-run to inspect the object store\n");
}

}  // namespace folioark::bin::commands::scan
