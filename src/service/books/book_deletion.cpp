#include "service/books/book_deletion.hpp"
#include "service/books/book_object_turns.hpp"

#include "core/blob/deletion_round.hpp"
#include "core/blob/object_key.hpp"
#include "core/db/id_chunks.hpp"
#include "core/repository/book.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/stored_object.hpp"
#include "service/content/content_resolver.hpp"
#include "service/sidecar/sidecar.hpp"
#include "media/cover/cover_store.hpp"
#include "platform/log/log.hpp"

#include <algorithm>
#include <map>
#include <span>
#include <string>

namespace folioark::service::books {

namespace repo = core::repository;

namespace {

constexpr std::string_view kBookDeletionTarget = "folioark_api::books";

// Per deleted book, in the order asked: the keys of its own files that no remaining row
// still names, with the files' sidecars.
struct RemovedBook {
    std::int64_t id = 0;
    std::vector<std::string> keys;
    // The keys, each recorded as released (retired as of the epoch), forgotten once gone.
    std::vector<std::string> released;
};

std::vector<RemovedBook> delete_rows(core::db::Connection& c, std::span<const std::int64_t> ids) {
    std::map<std::int64_t, std::vector<repo::book_file::BookFileRow>> files;
    core::db::for_each_id_chunk(ids, [&](std::span<const std::int64_t> chunk) {
        for (auto& f : repo::book_file::find_by_books(c, chunk)) files[f.book_id].push_back(std::move(f));
    });
    repo::book::delete_by_ids(c, ids);

    std::vector<RemovedBook> out;
    for (const std::int64_t id : ids) {
        RemovedBook book{id, {}, {}};
        for (const auto& f : files[id]) {
            std::string key = core::blob::payload_key_of(f);
            // A stored key is the payload's identity; should another row name the same object
            // it stays with that row.
            if (repo::book_file::count_by_object_key(c, key) == 0) {
                // The versions earlier write-backs retired go with the deletion itself, not
                // after the retention window: the user deleted the file. What the store keeps
                // of them the next collection takes without a grace.
                for (auto& former : repo::stored_object::release_versions(c, core::blob::name_of_key(key))) {
                    if (former != key && repo::book_file::count_by_object_key(c, former) == 0) {
                        book.keys.push_back(std::move(former));
                    }
                }
                book.keys.push_back(std::move(key));
            }
            // The records go with the rows that named the objects: a book that takes the id
            // later finds none of them.
            for (auto sidecar : {service::sidecar::sidecar_object_key(id, f.id), service::sidecar::sidecar_cover_key(id, f.id)}) {
                auto served = repo::stored_object::remove(c, sidecar);
                if (served && *served != sidecar) book.keys.push_back(std::move(*served));
                book.keys.push_back(std::move(sidecar));
            }
        }
        for (const auto& name : media::cover::book_picture_keys(id)) {
            auto served = repo::stored_object::remove(c, name);
            if (served && *served != name) book.keys.push_back(std::move(*served));
        }
        // What the store refuses to delete now goes with the next collection, without the
        // grace a write in flight is given: no write of a deleted book runs.
        repo::stored_object::release_keys(c, book.keys);
        book.released = book.keys;
        out.push_back(std::move(book));
    }
    return out;
}

}  // namespace

runtime::Task<std::vector<std::int64_t>> delete_books(const core::db::Database& db, core::blob::BlobStoreHandle store,
                                                     std::vector<std::int64_t> ids) {
    std::vector<std::int64_t> kept;
    if (ids.empty()) co_return kept;
    // A write-back of one of the books that is running finishes first; one that comes later
    // finds no row and puts nothing back.
    auto owning = own_book_objects(ids);
    const auto owned = co_await std::move(owning);
    const auto removed = co_await db.transaction([&ids](core::db::Connection& c) { return delete_rows(c, ids); });
    if (!store) co_return kept;
    // One round for every book: a store that cannot be reached fails the first removal, and
    // the others are not sent, so the answer comes within the store's operation limit however
    // many books and keys there are.
    core::blob::DeletionRound round(*store);
    std::vector<std::string> gone_retired;
    for (const auto& book : removed) {
        bool all = true;
        for (const auto& key : book.keys) {
            auto removing = round.remove(key);
            const auto removal = co_await std::move(removing);
            if (removal.done) {
                if (std::find(book.released.begin(), book.released.end(), key) != book.released.end()) {
                    gone_retired.push_back(key);
                }
                continue;
            }
            all = false;
            if (removal.tried) {
                log::warn(kBookDeletionTarget, "Failed to delete objects (left for orphan GC)", {{"key", key}, {"error", removal.error}});
            }
        }
        auto covers = media::cover::delete_book_covers(db, round, book.id);
        if (!co_await std::move(covers)) all = false;
        if (!all) kept.push_back(book.id);
    }
    if (!gone_retired.empty()) {
        // A retirement left behind names nothing: the next collection finds its object gone.
        auto forgetting = db.write([&gone_retired](core::db::Connection& c) {
            repo::stored_object::forget_retired(c, gone_retired);
        });
        co_await runtime::failure_of(std::move(forgetting));
    }
    if (round.skipped() > 0) {
        log::warn(kBookDeletionTarget, "Objects of deleted books left for orphan GC",
                  {{"skipped", static_cast<std::int64_t>(round.skipped())}, {"books", static_cast<std::int64_t>(kept.size())}});
    }
    co_return kept;
}

}  // namespace folioark::service::books
