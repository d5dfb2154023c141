#include "service/libraries/orphan_collection.hpp"

#include "core/error/api_error.hpp"
#include "core/blob/object_key.hpp"
#include "core/repository/book.hpp"
#include "core/repository/book_file.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <unordered_set>
#include <vector>

namespace folioark::service::libraries {
namespace {

constexpr std::string_view kOrphanCollectionTarget = "folioark_api::task_impl";

// A decimal integer with one optional sign and at least one digit, within 64 bits.
std::optional<std::int64_t> parse_id(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    const char* first = text.data();
    if (*first == '-' && text.size() == 1) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(first, first + text.size(), value);
    if (ec != std::errc() || end != first + text.size()) return std::nullopt;
    return value;
}

struct PairHash {
    std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& p) const noexcept {
        return std::hash<std::int64_t>()(p.first) * 1000003u ^ std::hash<std::int64_t>()(p.second);
    }
};

struct References {
    std::unordered_set<std::pair<std::int64_t, std::int64_t>, PairHash> files;
    // A file attached to another book keeps the key it was stored under, which names its
    // first book: the stored key, not the row's current book, says whose payload it is.
    std::unordered_set<std::string> keys;
    std::unordered_set<std::int64_t> books;
};

std::string_view file_name_of(std::string_view key) {
    const auto slash = key.rfind('/');
    return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

bool is_referenced(std::string_view prefix, std::string_view key, const References& refs) {
    if (prefix == "books/") {
        if (refs.keys.contains(std::string(key))) return true;
        const auto pair = blob::parse_object_key(key);
        return pair && refs.files.contains(*pair);
    }
    if (prefix == "sidecars/") {
        // A sidecar belongs to one file of a book: it is stale as soon as that file's row is
        // gone, even while the book and its other files remain.
        const auto pair = parse_sidecar_key(key);
        return pair && refs.files.contains(*pair);
    }
    const auto book = book_id_from_cover_file_name(file_name_of(key));
    return book && refs.books.contains(*book);
}

}  // namespace

std::optional<std::int64_t> book_id_from_cover_file_name(std::string_view file_name) {
    std::string_view stem = file_name.substr(0, file_name.find('.'));
    constexpr std::string_view audiobook = "audiobook_";
    if (stem.size() >= 10 && stem.starts_with(audiobook)) stem.remove_prefix(audiobook.size());
    constexpr std::string_view thumb = "_thumb";
    if (stem.size() > 5 && stem.ends_with(thumb)) stem.remove_suffix(thumb.size());
    return parse_id(stem);
}

std::optional<std::pair<std::int64_t, std::int64_t>> parse_sidecar_key(std::string_view key) {
    constexpr std::string_view prefix = "sidecars/";
    if (!key.starts_with(prefix)) return std::nullopt;
    key.remove_prefix(prefix.size());
    const auto slash = key.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto book = parse_id(key.substr(0, slash));
    std::string_view rest = key.substr(slash + 1);
    const auto file = parse_id(rest.substr(0, rest.find('.')));
    if (!book || !file) return std::nullopt;
    return std::make_pair(*book, *file);
}

runtime::Task<std::string> collect_orphan_objects(const core::db::Database& db, const core::blob::BlobStore& store,
                                                  runtime::CancellationToken cancel, bool dry_run) {
    References refs;
    co_await db.read([&refs](core::db::Connection& c) {
        for (const auto& ids : repository::book_file::list_book_file_ids(c)) refs.files.insert(ids);
        for (const auto id : repository::book::find_all_ids(c)) refs.books.insert(id);
        for (auto& key : repository::book_file::list_object_keys(c)) refs.keys.insert(std::move(key));
    });
    const auto cutoff = std::chrono::system_clock::now() - orphan_grace_window;

    std::uint64_t scanned = 0, orphans = 0, deleted = 0, bytes = 0, kept = 0;
    // The prefixes that could not be listed to their end, with the store's error: a collection
    // that saw only part of the store must not report itself as done.
    std::vector<std::string> unlisted;
    const auto cancelled = [&] {
        return fmt::format("Cancelled: {} scanned, {} orphans, {} deleted", scanned, orphans, deleted);
    };
    for (const std::string_view prefix : {"books/", "sidecars/", "covers/", "thumbnails/"}) {
        // A listing holds a store permit until it ends: the orphans of a prefix are gathered
        // first and deleted once it has ended, or a store of one permit would wait for ever
        // on the first delete. Only the orphans are kept, not the whole listing.
        std::vector<core::blob::ObjectMetadata> found;
        {
            core::blob::ObjectListing listing = store.list_prefix(std::string(prefix));
            for (;;) {
                std::optional<core::blob::ObjectMetadata> item;
                std::optional<std::string> failure;
                try {
                    item = co_await listing.next();
                } catch (const core::ApiError& e) {
                    failure = e.text();
                } catch (const std::exception& e) {
                    failure = e.what();
                }
                if (cancel.is_cancelled()) co_return cancelled();
                if (failure) {
                    // The rest of the prefix is not looked at: a store that fails a page fails
                    // the next one too, and every retry is the listing's own. The orphans found
                    // so far are orphans still: what refers to objects was read beforehand.
                    log::warn(kOrphanCollectionTarget, "GC listing error", {{"prefix", prefix}, {"error", *failure}});
                    unlisted.push_back(fmt::format("{} ({})", prefix, *failure));
                    break;
                }
                if (!item) break;
                ++scanned;
                const std::string& key = item->location;
                if (is_referenced(prefix, key, refs)) continue;
                if (item->last_modified > cutoff) {
                    log::debug(kOrphanCollectionTarget, "Orphan within grace window; skipping", {{"key", key}});
                    ++kept;
                    continue;
                }
                ++orphans;
                if (dry_run) {
                    log::info(kOrphanCollectionTarget, "Orphan object (dry run)", {{"key", key}, {"size", item->size}});
                    continue;
                }
                found.push_back(std::move(*item));
            }
        }
        for (const auto& item : found) {
            if (cancel.is_cancelled()) co_return cancelled();
            const std::string& key = item.location;
            try {
                co_await store.delete_if_exists(key);
                ++deleted;
                bytes += item.size;
                log::info(kOrphanCollectionTarget, "Deleted orphan object", {{"key", key}, {"size", item.size}});
            } catch (const core::ApiError& e) {
                log::warn(kOrphanCollectionTarget, "Failed to delete orphan", {{"key", key}, {"error", e.text()}});
            }
        }
    }
    // Unreferenced objects younger than the grace window are no orphans yet; saying how many
    // were passed over keeps "0 orphans" from reading as "nothing unreferenced is stored".
    const std::string kept_note =
        kept == 0 ? std::string()
                  : fmt::format("; {} unreferenced objects kept, younger than {} hours (an upload or import may still "
                                "be writing their rows)",
                                kept, orphan_grace_window.count() / 3600);
    std::string summary =
        dry_run ? fmt::format("Orphan GC (dry run): {} objects scanned, {} orphans found{}", scanned, orphans, kept_note)
                : fmt::format("Orphan GC: {} objects scanned, {} orphans, {} deleted ({} bytes){}", scanned, orphans,
                              deleted, bytes, kept_note);
    if (!unlisted.empty()) {
        throw core::ApiError::storage(
            fmt::format("Could not list {}; {}", fmt::join(unlisted, ", "), summary));
    }
    co_return summary;
}

}  // namespace folioark::service::libraries
