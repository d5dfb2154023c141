#include "service/libraries/catalogue_restore.hpp"

#include "core/blob/object_key.hpp"
#include "core/db/database.hpp"
#include "core/error/api_error.hpp"
#include "core/error/error_text.hpp"
#include "core/repository/kobo_snapshot.hpp"
#include "service/libraries/orphan_collection.hpp"
#include "service/libraries/store_claim.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <system_error>
#include <tuple>

namespace folioark::service::libraries {
namespace {

namespace catalogue = core::repository::catalogue;
using catalogue::IdMark;

constexpr IdBearingPrefix kIdBearingPrefixes[] = {
    {"books/", "book", "book_file"},      // books/{book}/{file}.{ext}
    {"sidecars/", "book", "book_file"},   // sidecars/{book}/{file}.…
    {"covers/", "book", ""},              // covers/{book}.jpg, covers/audiobook_{book}.…
    {"thumbnails/", "book", ""},          // thumbnails/{book}_thumb.…
    {"authors/", "author", ""},           // authors/{author}.…, authors/{author}_thumb.…
    {"fonts/", "custom_font", ""},        // fonts/{font}.{ext}
};

// The larger of the marks of each table.
void merge(std::map<std::string, std::int64_t>& into, const std::vector<IdMark>& marks) {
    for (const auto& m : marks) {
        auto& v = into[m.table];
        v = std::max(v, m.value);
    }
}

std::vector<IdMark> as_marks(const std::map<std::string, std::int64_t>& merged) {
    std::vector<IdMark> out;
    for (const auto& [table, value] : merged) out.push_back({table, value});
    return out;
}

void remove_file_and_journal(const std::filesystem::path& file) {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(file.string() + suffix, ec);
}

}  // namespace

std::span<const IdBearingPrefix> id_bearing_prefixes() { return kIdBearingPrefixes; }

std::vector<IdMark> ids_in_key(std::string_view key) {
    for (const auto& p : kIdBearingPrefixes) {
        if (!key.starts_with(p.prefix)) continue;
        if (!p.second_table.empty()) {
            const auto pair = p.prefix == "books/" ? core::blob::parse_object_key(key) : parse_sidecar_key(key);
            if (!pair) return {};
            return {{std::string(p.table), pair->first}, {std::string(p.second_table), pair->second}};
        }
        const auto id = book_id_from_cover_file_name(key.substr(p.prefix.size()));
        if (!id) return {};
        return {{std::string(p.table), *id}};
    }
    return {};
}

runtime::Task<std::vector<IdMark>> store_id_marks(const core::blob::BlobStore& store) {
    std::map<std::string, std::int64_t> merged;
    for (const auto& p : kIdBearingPrefixes) {
        core::blob::ObjectListing listing = store.list_prefix(std::string(p.prefix));
        while (auto item = co_await listing.next()) merge(merged, ids_in_key(item->location));
    }
    co_return as_marks(merged);
}

runtime::Task<RestoreReport> restore_catalogue(std::filesystem::path database_path, std::filesystem::path backup,
                                               const core::blob::BlobStore& store) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(backup, ec)) throw RestoreRefused(fmt::format("No backup file at {}", backup.string()));
    if (std::filesystem::exists(database_path, ec) && std::filesystem::equivalent(backup, database_path, ec)) {
        throw RestoreRefused(fmt::format("{} is the catalogue itself, not a backup of it", backup.string()));
    }
    // The backup is only read: its copy beside the catalogue is brought up to date and made
    // ready there, and only a copy that is wholly ready replaces the catalogue's content.
    const std::filesystem::path staged = database_path.string() + ".restoring";
    // Set up before the copy: a copy cut short (a full disk) leaves no part of it behind.
    struct Cleanup {
        std::filesystem::path file;
        ~Cleanup() { remove_file_and_journal(file); }
    } cleanup{staged};
    remove_file_and_journal(staged);
    std::filesystem::copy_file(backup, staged, ec);
    if (ec) throw RestoreRefused(fmt::format("Cannot copy the backup {}: {}", backup.string(), ec.message()));

    RestoreReport report;
    std::optional<std::string> backup_id;
    std::optional<std::string> derived_id;
    std::optional<std::string> claimed;
    {
        std::optional<core::db::Database> copy;
        std::optional<std::string> unusable;
        try {
            copy = co_await core::db::Database::connect(staged.string(), false);
            auto [why_not, id] = co_await copy->read(
                [](core::db::Connection& c) { return std::pair{catalogue::why_no_catalogue(c), catalogue::catalogue_id(c)}; });
            unusable = std::move(why_not);
            backup_id = std::move(id);
            if (!unusable) {
                // A backup of an older version is given here the name its schema's history
                // derives, the one its catalogue was given when it was first upgraded.
                co_await copy->run_migrations();
                derived_id = co_await copy->read([](core::db::Connection& c) { return catalogue::catalogue_id(c); });
            }
        } catch (const std::exception& e) {
            unusable = e.what();
        }
        if (unusable) throw RestoreRefused(fmt::format("{} is no catalogue backup: {}", backup.string(), *unusable));

        // What the catalogue being replaced and the store gave out: the restored sequences
        // start above all of it.
        std::map<std::string, std::int64_t> merged;
        std::optional<std::string> replaced_id;
        // What the devices were last given: a book synced after the backup is removed from them.
        std::vector<core::repository::kobo_snapshot::DeviceSnapshot> devices;
        std::optional<std::string> replaced_lineage;
        if (std::filesystem::exists(database_path, ec)) {
            auto replaced = co_await core::db::Database::connect(database_path.string(), false);
            auto [marks, id, lineage] = co_await replaced.read([](core::db::Connection& c) {
                return std::tuple{catalogue::id_marks(c), catalogue::catalogue_id(c), catalogue::name_from_older_schema(c)};
            });
            merge(merged, marks);
            replaced_id = std::move(id);
            devices = co_await replaced.read(
                [](core::db::Connection& c) { return core::repository::kobo_snapshot::device_snapshots(c); });
            replaced_lineage = std::move(lineage);
        }
        merge(merged, co_await store_id_marks(store));
        claimed = co_await read_store_claim(store);

        // The restored catalogue is the same catalogue: it keeps its own name. A backup made
        // before catalogues had one has the name its schema's history derives; and where the
        // catalogue it replaces was upgraded from that same older catalogue (by a version that
        // gave upgraded catalogues a random name), it takes that one.
        std::optional<std::string> name = backup_id ? backup_id : derived_id;
        if (!backup_id && replaced_id && name != replaced_id) {
            const auto lineage = co_await copy->read([](core::db::Connection& c) { return catalogue::name_from_older_schema(c); });
            if (replaced_lineage == lineage) name = replaced_id;
        }
        if (claimed && name && *claimed != *name) {
            const std::string which =
                backup_id ? fmt::format("The backup is of catalogue {}", *name)
                          : fmt::format("The backup was made by an older version and carries no catalogue name; it is "
                                        "not the catalogue this store belongs to (by its history it is catalogue {})",
                                        *name);
            throw RestoreRefused(fmt::format(
                "{}, and the store belongs to catalogue {}: restoring it here would give this store two catalogues. "
                "Restore a backup of catalogue {}, or configure the store of the backup's catalogue",
                which, *claimed, *claimed));
        }
        const auto marks = as_marks(merged);
        const bool adopt_name = name && name != derived_id;
        auto prepared = co_await copy->transaction([&](core::db::Connection& c) {
            if (adopt_name) catalogue::set_catalogue_id(c, *name);
            core::repository::kobo_snapshot::carry_device_snapshots(c, devices);
            return std::pair{catalogue::raise_sequences(c, marks), *catalogue::catalogue_id(c)};
        });
        for (const auto& mark : prepared.first) report.raised.push_back(fmt::format("{} {}", mark.table, mark.value));
        report.catalogue_id = std::move(prepared.second);
        // Every change is in the file before the catalogue takes its pages.
        co_await copy->write([](core::db::Connection& c) { catalogue::checkpoint(c); });
    }

    auto restored = co_await core::db::Database::connect(database_path.string());
    const std::string source = staged.string();
    co_await restored.write([&source](core::db::Connection& c) { catalogue::replace_contents(c, source); });
    // The catalogue is restored from here on; what fails now is said beside that.
    try {
        if (!claimed) {
            const auto standing = co_await claim_unclaimed_store(store, report.catalogue_id);
            if (standing != report.catalogue_id) {
                throw core::ApiError::storage(fmt::format("another catalogue ({}) claimed the store at the same time; "
                                                          "nothing was collected from it",
                                                          standing));
            }
        }
        // No server and no other command runs on the catalogue now (the caller holds it), so no
        // write can be in flight: the objects no book of the restored catalogue names, those of
        // the books added after the backup among them, go at once, young or old.
        runtime::CancellationToken never;
        report.collected = co_await collect_orphan_objects(restored, store, never, false, std::chrono::seconds(0));
    } catch (const std::exception& e) {
        report.collection_failure = core::error_text(e);
    }
    co_return report;
}

}  // namespace folioark::service::libraries
