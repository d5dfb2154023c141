/*
 * Reconciles one library, or every library in the catalogue, with the book objects listed from the
 * object store. The arguments are checked first, then the store is opened and the libraries are
 * loaded. One listing of the store is taken and shared by all the libraries, which are reconciled
 * one after another with a report printed for each. A dry run stops after naming the libraries and
 * counting the listed objects, so it never reaches the reconcile step.
 */
#include "bin/commands/scan.hpp"

#include "bin/commands/common.hpp"
#include "core/blob/blob_store.hpp"
#include "core/error/error_text.hpp"
#include "core/repository/library.hpp"
#include "media/scan/reconcile.hpp"

#include <fmt/format.h>

#include <vector>

namespace folioark::bin::commands::scan {

namespace repo = core::repository;

void refuse_bad_arguments(const app::cli::Scan& args) {
    // Past both checks exactly one of the two is given. With `7 --all` the second check fails and
    // its text names `scan 7`.
    if (!args.library_id && !args.all) fail("Specify a library ID or use --all to scan all libraries\n");
    if (args.library_id && args.all) {
        fail(fmt::format("Give a library ID or --all, not both: `scan {}` scans library {}, `scan --all` every library\n",
                         *args.library_id, *args.library_id));
    }
}

runtime::Task<void> run(const folioark::config::AppConfig& config, const core::db::Database& db, const app::cli::Scan& args) {
    // The read of args.library_id further down is unchecked and relies on this call.
    refuse_bad_arguments(args);
    const auto store = co_await open_claimed_store(config, db);

    std::vector<repo::library::LibraryRow> libraries;
    if (args.all) {
        try {
            libraries = co_await db.read([&](core::db::Connection& conn) { return repo::library::find_all(conn); });
        } catch (const std::exception& e) {
            fail(fmt::format("Failed to fetch libraries: {}\n", core::error_text(e)));
        }
        // An empty catalogue is a normal end, not a failure, and the store is not listed for it.
        if (libraries.empty()) {
            print("No libraries found.\n");
            co_return;
        }
    } else {
        const std::int64_t id = *args.library_id;
        std::optional<repo::library::LibraryRow> library;
        try {
            library = co_await db.read([&](core::db::Connection& conn) { return repo::library::find_by_id(conn, id); });
        } catch (const std::exception& e) {
            fail(fmt::format("Failed to fetch library: {}\n", core::error_text(e)));
        }
        // A failed query has already ended the command above, so an empty result here means that
        // no library has this ID.
        if (!library) fail(fmt::format("Library {} not found\n", id));
        libraries.push_back(std::move(*library));
    }

    std::optional<media::scan::BookObjectListing> listing;
    std::optional<std::string> listing_failure;
    // Keeps the failure text instead of ending the command, because the callers differ: a dry run
    // prints it and returns, a real scan ends through fail. Only ApiError is kept; another
    // exception leaves run. After a normal return either listing or listing_failure is set.
    auto take_listing = [&]() -> runtime::Task<void> {
        try {
            listing = co_await media::scan::list_book_objects(*store);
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
            // Pushes out the buffered plan first, so that it comes before the error when both
            // streams go to one terminal.
            std::fflush(stdout);
            std::fputs(fmt::format("Failed to list objects: {}\n", *listing_failure).c_str(), stderr);
            co_return;
        }
        print(fmt::format("Object store: {} payload objects under books/ ({} non-canonical keys)\n", listing->keys.size(),
                          listing->non_canonical_keys.size()));
        co_return;
    }

    co_await take_listing();
    // Nothing is reconciled without a listing, and the code below reads it unchecked.
    if (listing_failure) fail(fmt::format("Failed to list objects: {}\n", *listing_failure));
    if (!listing->non_canonical_keys.empty()) {
        std::fflush(stdout);
        std::fputs(fmt::format("Warning: {} non-canonical keys under books/ (left for orphan GC)\n",
                               listing->non_canonical_keys.size())
                       .c_str(),
                   stderr);
    }
    // The listing is not renewed between libraries, so with --all it is older for each later one.
    for (const auto& library : libraries) {
        print(fmt::format("Reconciling library {} ({})...\n", library.id, library.name));
        // Declared anew for each library, so no result carries over from the one before.
        std::optional<media::scan::ReconcileReport> report;
        std::optional<std::string> failure;
        try {
            // The task is named before it is awaited: g++ 12 destroys a by-value argument of a
            // coroutine call made inside a co_await expression twice.
            media::scan::ProgressCallback no_progress;
            auto reconcile = media::scan::reconcile_library_files(db, library, *store, *listing, std::move(no_progress));
            report = co_await std::move(reconcile);
        } catch (const std::exception& e) {
            failure = core::error_text(e);
        }
        if (failure) {
            std::fflush(stdout);
            std::fputs(fmt::format("  Reconcile failed: {}\n", *failure).c_str(), stderr);
            // One library's failure does not keep the remaining ones from being reconciled.
            continue;
        }
        print(fmt::format("  Books added:    {}\n  Books deleted:  {}\n  Books restored: {}\n  Errors:         {}\n",
                          report->books_added, report->books_deleted, report->books_restored, report->errors));
        if (report->books_kept_in_grace > 0) {
            print(fmt::format("  Books kept:     {} (payload not found, but added after this scan's listing "
                              "began: its upload or import may still be storing it; a later scan decides)\n",
                              report->books_kept_in_grace));
        }
        if (report->files_awaiting_confirmation > 0) {
            // A miss is acted on by a later scan only: one listing and its checks may be wrong.
            std::string out = fmt::format(
                "  Files missing:  {} (not in the store; kept until a scan at least {} minutes after the first miss "
                "finds them missing again, which removes them from their books: a book left with no file goes to "
                "the trash)\n",
                report->files_awaiting_confirmation, media::scan::missing_confirmation_seconds / 60);
            for (const auto& [book, key] : report->awaiting_files) out += fmt::format("    book {}: {}\n", book, key);
            // The report may name fewer files than it counts: with 25 awaiting and 20 named, the
            // last line says 5 more.
            if (report->awaiting_files.size() < report->files_awaiting_confirmation) {
                out += fmt::format("    … and {} more\n", report->files_awaiting_confirmation - report->awaiting_files.size());
            }
            print(out);
        }
    }
}

}  // namespace folioark::bin::commands::scan
