#include "service/libraries/orphan_collection.hpp"

#include "service/libraries/store_claim.hpp"

#include "core/error/api_error.hpp"
#include "core/blob/entity_tag.hpp"
#include "core/blob/object_key.hpp"
#include "core/blob/sweep_rule.hpp"
#include "core/repository/book.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/bookdrop_file.hpp"
#include "core/repository/catalogue_copy.hpp"
#include "core/repository/object_first_seen.hpp"
#include "core/repository/payload_write_pending.hpp"
#include "core/repository/stored_object.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <unordered_map>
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
    // The payload keys the rows name: the key each row recorded (a file attached to another
    // book keeps the key it was stored under, which names its first book; a written-back file
    // names a version of that key) and, while it names no version, the canonical key of its
    // ids and file name. A payload under a row's ids but another name (left by a
    // book that no longer exists) is no row's.
    std::unordered_set<std::string> keys;
    // Rows from before keys were stored name their payload by their ids alone.
    std::unordered_set<std::pair<std::int64_t, std::int64_t>, PairHash> unkeyed_files;
    // Each book, with whether its row records a book cover and an audiobook cover.
    struct Pictures {
        bool book = false;
        bool audiobook = false;
    };
    std::unordered_map<std::int64_t, Pictures> books;
    // The keys the records of non-payload objects serve, and those retired (served no more)
    // with the Unix second they were retired at and what is known of the bytes retired.
    std::unordered_set<std::string> served;
    std::unordered_map<std::string, repository::stored_object::Retired> retired;
    // The intake files a row still waits on (any row not finalized into a book): theirs
    // whatever was retired, as a row of another file once could take a waiting file's name.
    std::unordered_set<std::string> waiting_intake;
    // The unreferenced objects dated ahead of the clock that a pass saw first, by key.
    std::unordered_map<std::string, repository::object_first_seen::FirstSeen> first_seen;
    const std::unordered_set<std::string>* kept_names = nullptr;
};

std::string_view file_name_of(std::string_view key) {
    const auto slash = key.rfind('/');
    return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

// A book's pictures are its own only while its row records them (its cover hash): only then
// are they served as its pictures. Pictures under the id of a book that records none were
// left by another book, or by a cover that was removed.
bool is_books_picture(std::string_view file_name, const References& refs) {
    const auto book = book_id_from_cover_file_name(file_name);
    if (!book) return false;
    const auto found = refs.books.find(*book);
    if (found == refs.books.end()) return false;
    return file_name.starts_with("audiobook_") ? found->second.audiobook : found->second.book;
}

// Whether anything refers to the object, decided by the kind its key is of (its layout) and
// never by the listing it came in: a store that ignores the prefix asked for must not turn a
// payload met in the listing of sidecars into an orphan. Keys of no kind are never the
// collection's.
// `retired`: the object listed is the version retired under its key (is_retired_version).
bool is_referenced(const std::string& key, const References& refs, bool retired) {
    using blob::Collector;
    using blob::NamedBy;
    if (refs.keys.contains(key) || refs.served.contains(key)) return true;
    if (refs.kept_names && refs.kept_names->contains(blob::name_of_key(key))) return true;
    const blob::ObjectLayout* kind = blob::layout_of_key(key);
    if (!kind) return true;
    // An intake file goes only once the server retired it (finalized into a book); one put
    // into the bookdrop by other means is never the collection's.
    if (kind->collector == Collector::RetiredOnly) return !retired || refs.waiting_intake.contains(key);
    // A version is referred to only while its record serves it, and an object an older
    // version wrote under its name no more once a version took its place.
    if (retired || blob::name_of_version_key(key)) return false;
    if (kind->collector == Collector::VersionsOnly) return true;
    switch (kind->named_by) {
        case NamedBy::FileRow: {
            const auto pair = blob::parse_object_key(key);
            return pair && refs.unkeyed_files.contains(*pair);
        }
        case NamedBy::FileRecord: {
            // A sidecar belongs to one file of a book: it is stale as soon as that file's row is
            // gone, even while the book and its other files remain.
            const auto pair = parse_sidecar_key(key);
            return pair && refs.files.contains(*pair);
        }
        case NamedBy::BookPicture:
            return is_books_picture(file_name_of(key), refs);
        case NamedBy::Record:
        case NamedBy::IntakeRow:
            break;
    }
    return true;
}

// Whether a row, a record or a note of a write in flight names `key` as the catalogue stands now:
// each by an index, as it is asked once for every orphan.
bool names_key_now(core::db::Connection& c, const std::string& key) {
    return c.fetch_one<std::int64_t>(
               "SELECT EXISTS (SELECT 1 FROM book_file WHERE object_key = ?1) "
               "OR EXISTS (SELECT 1 FROM stored_object WHERE version_key = ?1) "
               "OR EXISTS (SELECT 1 FROM stored_object WHERE object_key = ?1 AND version_key IS NULL) "
               "OR EXISTS (SELECT 1 FROM payload_write_pending WHERE object_key = ?1)",
               key) != 0;
}

// Deletions refused in a row before a pass asks the store for no more.
constexpr std::uint64_t kRefusalsBeforeStopping = 5;

// The prefixes under which this system starts multipart uploads (book files and intake files).
std::vector<std::string_view> upload_prefixes() {
    std::vector<std::string_view> out;
    for (const auto& kind : blob::object_layouts()) {
        const auto prefix = blob::layout_prefix(kind);
        if (kind.multipart && std::find(out.begin(), out.end(), prefix) == out.end()) out.push_back(prefix);
    }
    return out;
}
// Incomplete uploads looked at in one pass; the rest wait for the next.
constexpr std::size_t kUploadsPerPass = 10000;

runtime::Task<void> confirm_before_deleting(const core::db::Database& db, const core::blob::BlobStore& store,
                                            std::string_view prefix, std::uint64_t deleted) {
    std::optional<std::string> unconfirmed;
    try {
        co_await confirm_store_claim(db, store);
    } catch (const StoreClaimRefused& e) {
        unconfirmed = e.what();
    } catch (const core::ApiError& e) {
        unconfirmed = fmt::format("could not read the store's claim: {}", e.text());
    }
    if (!unconfirmed) co_return;
    log::error(kOrphanCollectionTarget, "Orphan GC stopped before deleting: the store's claim is not this catalogue's",
               {{"prefix", prefix}, {"error", *unconfirmed}});
    throw core::ApiError::storage(fmt::format("Stopped before deleting the orphans of {} ({} deleted before): {}", prefix,
                                              deleted, *unconfirmed))
        .with_storage_fault(core::StorageFault::Refused);
}

}  // namespace

std::chrono::seconds retention_window(std::uint64_t days) {
    // Beyond any backup a household keeps; bounded so the seconds cannot overflow.
    constexpr std::uint64_t most = 100000;
    return std::chrono::seconds(static_cast<std::int64_t>(std::clamp<std::uint64_t>(days, 1, most)) * 86400);
}

std::optional<std::int64_t> book_id_from_cover_file_name(std::string_view file_name) {
    std::string_view stem = file_name.substr(0, file_name.find('.'));
    constexpr std::string_view audiobook = "audiobook_";
    if (stem.size() >= 10 && stem.starts_with(audiobook)) stem.remove_prefix(audiobook.size());
    constexpr std::string_view thumb = "_thumb";
    if (stem.size() > 5 && stem.ends_with(thumb)) stem.remove_suffix(thumb.size());
    return parse_id(stem);
}

std::optional<std::pair<std::int64_t, std::int64_t>> parse_sidecar_key(std::string_view key) {
    const std::string_view prefix = blob::layout_prefix(blob::object_layout(blob::ObjectKind::Sidecar));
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
                                                  runtime::CancellationToken cancel, bool dry_run,
                                                  std::chrono::seconds grace, std::chrono::seconds retention,
                                                  const std::unordered_set<std::string>* kept_names,
                                                  bool retire_unnamed) {
    // What this pass judges is what was there when its view began: an object written since, or
    // one a write of this process held meanwhile, is never taken for an orphan.
    const blob::SweepStart sweep = blob::begin_sweep();
    References refs;
    refs.kept_names = kept_names;
    co_await db.read([&refs](core::db::Connection& c) {
        // A write-back in flight names the key its PUT wrote before its row records it: a
        // resume after a kill records it, so it is named as the row's own.
        for (auto& key : repository::payload_write_pending::list_object_keys(c)) refs.keys.insert(std::move(key));
        for (auto& file : repository::book_file::list_stored_file_refs(c)) {
            refs.files.emplace(file.book_id, file.id);
            // A row that names a version of its payload (a write-back's) no longer names the
            // payload's first key: that one was retired and waits out its window.
            if (!file.object_key || !blob::name_of_version_key(*file.object_key)) {
                refs.keys.insert(blob::payload_key({}, file.book_id, file.id, file.file_name));
            }
            if (file.object_key) {
                refs.keys.insert(std::move(*file.object_key));
            } else {
                refs.unkeyed_files.emplace(file.book_id, file.id);
            }
        }
        for (const auto& book : repository::book::list_picture_marks(c)) {
            refs.books.emplace(book.id, References::Pictures{book.book_cover, book.audiobook_cover});
        }
        for (auto& key : repository::stored_object::list_served_keys(c)) refs.served.insert(std::move(key));
        for (auto& retired : repository::stored_object::list_retired_versions(c)) {
            auto key = retired.key;
            refs.retired.emplace(std::move(key), std::move(retired));
        }
        for (auto& key : repository::bookdrop_file::list_waiting_object_keys(c)) refs.waiting_intake.insert(std::move(key));
        for (auto& seen : repository::object_first_seen::list(c)) {
            auto key = seen.key;
            refs.first_seen.emplace(std::move(key), std::move(seen));
        }
    });
    const auto now = std::chrono::system_clock::now();
    const auto cutoff = now - grace;
    // Each kind keeps an unnamed object its own grace, which a pass may only shorten.
    const auto grace_cutoff = [&](const blob::ObjectLayout* kind) {
        return kind && kind->grace < grace ? now - kind->grace : cutoff;
    };
    const auto retention_cutoff = now - retention;
    // A pass given a shorter grace runs where no writer can (a restore): the store's clock is
    // then allowed no more than that grace.
    const auto allowance = std::min(grace, blob::SweepStart::clock_allowance(store.is_local));

    std::uint64_t scanned = 0, orphans = 0, deleted = 0, bytes = 0, kept = 0, retained = 0, failed = 0, aborted = 0,
                  uploads = 0, unaborted = 0, ahead = 0;
    // A store's date later than this says nothing of when its object was written: no clock
    // error explains it, and no write of the pass's time made it (a file whose time was set
    // forward, a store whose clock ran ahead). Such an object is judged by when a pass first
    // saw it with the same bytes.
    const auto dated_ahead = [&](const core::blob::ObjectMetadata& item) {
        return item.last_modified > sweep.began() + allowance;
    };
    const auto began_seconds = std::chrono::duration_cast<std::chrono::seconds>(sweep.began().time_since_epoch()).count();
    // The first sights this pass makes, and the keys still dated ahead and unreferenced after
    // it (the first sights of every other key are forgotten once the pass saw the whole store).
    std::vector<repository::object_first_seen::FirstSeen> first_sights;
    std::unordered_set<std::string> still_ahead;
    // The prefixes that could not be listed to their end, with the store's error: a collection
    // that saw only part of the store must not report itself as done.
    std::vector<std::string> unlisted;
    const auto cancelled = [&] {
        return fmt::format("Cancelled: {} scanned, {} orphans, {} deleted", scanned, orphans, deleted);
    };
    // The retired keys this pass deleted, forgotten at its end.
    std::vector<std::string> gone_retired;
    // The unnamed keys a restore's pass retires, recorded at its end.
    std::vector<std::pair<std::string, repository::stored_object::RetiredBytes>> to_retire;
    // Deletions refused one after another: a store that refuses every one would otherwise be
    // waited on for each object in turn, its retries spent every time.
    std::uint64_t refused_in_a_row = 0;
    bool stopped_deleting = false;
    // The key spaces of catalogues at prefixes inside this store's, met in the listings: their
    // keys are theirs, whatever they look like (a start refuses such a store; a pass never
    // relies on that).
    std::vector<std::string> nested;
    const auto in_nested = [&nested](const std::string& key) {
        return std::any_of(nested.begin(), nested.end(),
                           [&key](const std::string& space) { return key.starts_with(space + "/"); });
    };
    for (const std::string_view prefix : blob::layout_prefixes()) {
        // A listing holds a store permit until it ends: the orphans of a prefix are gathered
        // first and deleted once it has ended, or a store of one permit would wait for ever
        // on the first delete. Only the orphans are kept, not the whole listing.
        std::vector<core::blob::ObjectMetadata> found;
        // A listing that repeats a page (a store answering a continuation again) must not count
        // a key twice. A bucket lists in key order, so a key not after the last one is a repeat;
        // a local store walks its directories once.
        std::string last_key;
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
                const std::string& key = item->location;
                if (!key.starts_with(prefix)) {
                    log::warn(kOrphanCollectionTarget, "GC listing returned a key outside its prefix; ignoring it",
                              {{"prefix", prefix}, {"key", key}});
                    continue;
                }
                if (!store.is_local) {
                    if (!last_key.empty() && key <= last_key) continue;
                    last_key = key;
                }
                ++scanned;
                if (auto space = nested_claim_space(key)) {
                    log::warn(kOrphanCollectionTarget,
                              "Another catalogue claims a key space inside this store's; its objects are never collected",
                              {{"claim", key}});
                    nested.push_back(std::move(*space));
                    continue;
                }
                const repository::stored_object::Retired* retired = nullptr;
                if (const auto found = refs.retired.find(key); found != refs.retired.end()) {
                    const auto* kind = blob::layout_of_key(key);
                    const bool compare_tags =
                        !store.is_local || (kind && kind->collector == blob::Collector::RetiredOnly);
                    // A date ahead of the clock tells nothing of whether the bytes came after the
                    // retirement: they are its version when they are the bytes it retired.
                    auto judged = *item;
                    if (dated_ahead(*item)) {
                        judged.last_modified = std::chrono::system_clock::time_point(std::chrono::seconds(found->second.at));
                    }
                    if (repository::stored_object::is_retired_version(found->second, judged, store.is_local, compare_tags)) {
                        retired = &found->second;
                    } else {
                        log::info(kOrphanCollectionTarget,
                                  "The store holds other bytes under a retired key than those retired; judged as "
                                  "what they are",
                                  {{"key", key}, {"size", item->size}});
                    }
                }
                if (is_referenced(key, refs, retired != nullptr)) continue;
                // A restore's pass deletes nothing: what its catalogue does not serve, retired
                // or not (by the server, or by a user's deletion), may be named by the catalogue
                // it replaced, kept beside it, or by a newer backup restored next. It is retired
                // from now, with the bytes listed, and waits out the window from the restore.
                if (retire_unnamed) {
                    to_retire.emplace_back(key, repository::stored_object::RetiredBytes{item->size, item->e_tag, {}});
                    ++orphans;
                    continue;
                }
                // Released by a user's deletion of its owner (dated to the epoch): no write can
                // be running for it, and the deletion itself said it was gone.
                const bool released = retired && retired->at == 0;
                // What the server retired on its own waits out the retention window from its
                // retirement: a catalogue restored from a backup of that time, or an older
                // build rolled back to, still names it.
                if (!released && retired &&
                    std::chrono::system_clock::time_point(std::chrono::seconds(retired->at)) > retention_cutoff) {
                    log::debug(kOrphanCollectionTarget, "Retired object within retention window; skipping", {{"key", key}});
                    ++retained;
                    continue;
                }
                if (!released && dated_ahead(*item) && !sweep.written_since(key)) {
                    const auto seen = refs.first_seen.find(key);
                    const bool same_bytes = seen != refs.first_seen.end() && seen->second.size == item->size &&
                                            (store.is_local || !seen->second.e_tag || !item->e_tag ||
                                             blob::same_entity_tag(*seen->second.e_tag, *item->e_tag));
                    if (!same_bytes) {
                        log::info(kOrphanCollectionTarget,
                                  "Unreferenced object dated ahead of the clock; its grace counts from now",
                                  {{"key", key}, {"size", item->size}});
                        first_sights.push_back({key, began_seconds, item->size, item->e_tag});
                        still_ahead.insert(key);
                        ++ahead;
                        continue;
                    }
                    const auto first = std::chrono::system_clock::time_point(std::chrono::seconds(seen->second.at));
                    if (first > grace_cutoff(blob::layout_of_key(key))) {
                        log::debug(kOrphanCollectionTarget, "Orphan dated ahead of the clock, first seen within its grace; skipping",
                                   {{"key", key}});
                        still_ahead.insert(key);
                        ++ahead;
                        continue;
                    }
                    // First seen longer ago than its grace: an orphan as any other.
                } else if ((!released && sweep.object_is_newer(item->last_modified, allowance)) || sweep.written_since(key)) {
                    log::debug(kOrphanCollectionTarget, "Object written since the pass began; skipping", {{"key", key}});
                    ++kept;
                    continue;
                } else if (!released && item->last_modified > grace_cutoff(blob::layout_of_key(key))) {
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
        // Whose the store is, read again just before deleting: a claim lost or changed since the
        // start (or a store that cannot say) stops the pass before anything more of it goes.
        if (!found.empty()) co_await confirm_before_deleting(db, store, prefix, deleted);
        for (const auto& item : found) {
            if (cancel.is_cancelled()) co_return cancelled();
            const std::string& key = item.location;
            if (in_nested(key)) {
                --orphans;
                continue;
            }
            if (stopped_deleting) {
                ++failed;
                if (refs.first_seen.contains(key)) still_ahead.insert(key);
                continue;
            }
            // A server beside this pass may have recorded the key since the references were
            // read (a resumed write-back, a version found again for a row whose key was gone):
            // asked again just before the delete, a key named now stays.
            auto asking = db.read([&key](core::db::Connection& c) { return names_key_now(c, key); });
            if (co_await std::move(asking) || sweep.written_since(key)) {
                --orphans;
                log::info(kOrphanCollectionTarget, "Orphan recorded meanwhile; kept", {{"key", key}});
                continue;
            }
            // What other programs put there (an intake file) may be other bytes now than the
            // retired ones the listing showed: only those go, looked at again just before.
            if (const auto* kind = blob::layout_of_key(key); kind && kind->collector == blob::Collector::RetiredOnly) {
                std::optional<core::blob::ObjectMetadata> now;
                std::optional<std::string> unread;
                try {
                    now = co_await store.head(key);
                } catch (const core::ApiError& e) {
                    if (e.kind() != core::ApiErrorKind::NotFound) unread = e.text();
                }
                if (unread) {
                    ++failed;
                    log::warn(kOrphanCollectionTarget, "Failed to delete orphan", {{"key", key}, {"error", *unread}});
                    continue;
                }
                if (now && (now->size != item.size ||
                            (item.e_tag && now->e_tag && !blob::same_entity_tag(*item.e_tag, *now->e_tag)))) {
                    --orphans;
                    log::info(kOrphanCollectionTarget, "Other bytes under a retired key since the listing; kept",
                              {{"key", key}, {"size", now->size}});
                    continue;
                }
            }
            try {
                co_await store.delete_if_exists(key);
                if (refs.retired.contains(key)) gone_retired.push_back(key);
                ++deleted;
                refused_in_a_row = 0;
                bytes += item.size;
                log::info(kOrphanCollectionTarget, "Deleted orphan object", {{"key", key}, {"size", item.size}});
            } catch (const core::ApiError& e) {
                ++failed;
                // Still there: judged again by its first sight at the next pass.
                if (refs.first_seen.contains(key)) still_ahead.insert(key);
                log::warn(kOrphanCollectionTarget, "Failed to delete orphan", {{"key", key}, {"error", e.text()}});
                if (++refused_in_a_row >= kRefusalsBeforeStopping) {
                    stopped_deleting = true;
                    log::error(kOrphanCollectionTarget, "The store refused deletions one after another; stopped deleting",
                               {{"refused", refused_in_a_row}, {"error", e.text()}});
                }
            }
        }
    }

    // The keys of a catalogue claimed inside this store's, met before its claim, are its own.
    std::erase_if(to_retire, [&in_nested](const auto& retiring) { return in_nested(retiring.first); });
    if (!to_retire.empty()) {
        auto retiring = db.write([&to_retire](core::db::Connection& c) {
            for (const auto& [key, bytes] : to_retire) repository::stored_object::retire_bytes(c, key, bytes);
        });
        co_await std::move(retiring);
    }

    if (!gone_retired.empty()) {
        auto forgetting = db.write([&gone_retired](core::db::Connection& c) {
            repository::stored_object::forget_retired(c, gone_retired);
        });
        // A retired key left behind names nothing: the next pass finds its object gone.
        co_await runtime::failure_of(std::move(forgetting));
    }
    // The first sights are kept while their objects stay dated ahead and unreferenced; a pass
    // that saw the whole store forgets every other one.
    if (!dry_run && !retire_unnamed) {
        std::vector<std::string> stale;
        if (unlisted.empty()) {
            for (const auto& [key, seen] : refs.first_seen) {
                if (!still_ahead.contains(key)) stale.push_back(key);
            }
        }
        if (!first_sights.empty() || !stale.empty()) {
            auto noting = db.write([&first_sights, &stale](core::db::Connection& c) {
                for (const auto& seen : first_sights) repository::object_first_seen::note(c, seen);
                repository::object_first_seen::forget(c, stale);
            });
            co_await runtime::failure_of(std::move(noting));
        }
    }
    // A copy of the catalogue older than the window is owed nothing the window keeps.
    if (!dry_run && !retire_unnamed) {
        const auto before = std::chrono::duration_cast<std::chrono::seconds>(retention_cutoff.time_since_epoch()).count();
        auto pruning = db.write([before](core::db::Connection& c) { repository::catalogue_copy::forget_begun_before(c, before); });
        co_await runtime::failure_of(std::move(pruning));
    }

    // Multipart uploads cut short (a killed process) leave their parts in a bucket, billed and
    // never listed as objects. Those older than the grace window are aborted; younger ones may
    // belong to an upload still running. A local store keeps no incomplete upload.
    bool uploads_listed = false;
    for (const std::string_view prefix : upload_prefixes()) {
        if (store.is_local) break;
        if (cancel.is_cancelled()) co_return cancelled();
        std::optional<std::vector<core::blob::IncompleteUpload>> listed;
        try {
            listed = co_await store.list_incomplete_uploads(std::string(prefix), kUploadsPerPass);
        } catch (const core::ApiError& e) {
            if (e.storage_fault() == core::StorageFault::Refused) {
                log::warn(kOrphanCollectionTarget,
                          "The store refuses to list incomplete uploads; a lifecycle rule that aborts them removes their parts",
                          {{"prefix", prefix}, {"error", e.text()}});
                break;
            }
            log::warn(kOrphanCollectionTarget, "GC listing error", {{"prefix", prefix}, {"error", e.text()}});
            unlisted.push_back(fmt::format("the incomplete uploads of {} ({})", prefix, e.text()));
            continue;
        }
        if (!listed) {
            log::info(kOrphanCollectionTarget,
                      "The store does not list incomplete uploads; a lifecycle rule that aborts them removes their parts");
            break;
        }
        uploads_listed = true;
        for (const auto& upload : *listed) {
            if (cancel.is_cancelled()) co_return cancelled();
            if (!upload.location.starts_with(prefix) || upload.initiated > cutoff || in_nested(upload.location)) continue;
            ++uploads;
            if (dry_run) {
                log::info(kOrphanCollectionTarget, "Incomplete upload (dry run)",
                          {{"key", upload.location}, {"upload_id", upload.upload_id}});
                continue;
            }
            if (aborted + unaborted == 0) co_await confirm_before_deleting(db, store, prefix, deleted);
            try {
                co_await store.abort_upload(upload.location, upload.upload_id);
                ++aborted;
                log::info(kOrphanCollectionTarget, "Aborted incomplete upload",
                          {{"key", upload.location}, {"upload_id", upload.upload_id}});
            } catch (const core::ApiError& e) {
                ++unaborted;
                log::warn(kOrphanCollectionTarget, "Failed to abort incomplete upload",
                          {{"key", upload.location}, {"upload_id", upload.upload_id}, {"error", e.text()}});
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
    const std::string ahead_note =
        ahead == 0 ? std::string()
                   : fmt::format("; {} unreferenced objects dated ahead of the clock kept, first seen less than {} hours "
                                 "ago (their dates say nothing of when they were written, so their grace counts from "
                                 "when a collection first saw them)",
                                 ahead, orphan_grace_window.count() / 3600);
    const std::string retained_note =
        retained == 0 ? std::string()
                      : fmt::format("; {} retired objects kept, retired less than {} days ago (a backup of that time "
                                    "still names them)",
                                    retained, retention.count() / 86400);
    const std::string retired_note =
        to_retire.empty() ? std::string()
                          : fmt::format("; {} objects the catalogue does not name retired, kept {} days (another "
                                        "backup may name them)",
                                        to_retire.size(), retention.count() / 86400);
    const std::string uploads_note =
        !uploads_listed || uploads == 0 ? std::string()
        : dry_run                       ? fmt::format("; {} incomplete uploads found", uploads)
                                        : fmt::format("; {} incomplete uploads, {} aborted", uploads, aborted);
    std::string summary =
        dry_run ? fmt::format("Orphan GC (dry run): {} objects scanned, {} orphans found{}{}{}{}", scanned, orphans,
                              kept_note, ahead_note, retained_note, uploads_note)
                : fmt::format("Orphan GC: {} objects scanned, {} orphans, {} deleted ({} bytes){}{}{}{}{}", scanned, orphans,
                              deleted, bytes, retired_note, kept_note, ahead_note, retained_note, uploads_note);
    // A pass whose deletions the store refused has not done its work: it fails, naming how
    // many stayed, so that the command's status and the task's outcome tell the operator.
    std::vector<std::string> faults;
    if (!unlisted.empty()) faults.push_back(fmt::format("Could not list {}", fmt::join(unlisted, ", ")));
    if (failed > 0) faults.push_back(fmt::format("{} of {} orphans could not be deleted", failed, orphans));
    if (stopped_deleting) {
        faults.push_back(fmt::format("the store refused {} deletions in a row, so no further one was asked; the rest "
                                     "wait for the next pass",
                                     kRefusalsBeforeStopping));
    }
    if (unaborted > 0) faults.push_back(fmt::format("{} of {} incomplete uploads could not be aborted", unaborted, uploads));
    if (!faults.empty()) throw core::ApiError::storage(fmt::format("{}; {}", fmt::join(faults, "; "), summary));
    co_return summary;
}

}  // namespace folioark::service::libraries
