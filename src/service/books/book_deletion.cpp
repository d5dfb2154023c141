#include "service/books/book_deletion.hpp"
#include "service/books/book_object_turns.hpp"

#include "core/blob/deletion_round.hpp"
#include "core/blob/object_key.hpp"
#include "core/db/id_chunks.hpp"
#include "core/repository/placeholders.hpp"
#include "core/repository/book.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/stored_object.hpp"
#include "service/sidecar/sidecar.hpp"
#include "media/cover/cover_store.hpp"
#include "platform/log/log.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <string>

namespace folioark::service::books {

namespace repo = core::repository;

namespace {

constexpr std::string_view kBookDeletionTarget = "folioark_api::books";
// The books whose rows one transaction of a deletion removes at most.
constexpr std::size_t deletion_step_books = 100;

// Per deleted book, in the order asked: the keys of its own files that no remaining row
// still names, with the files' sidecars and the versions its pictures' records served, each
// recorded as released.
struct RemovedBook {
    std::int64_t id = 0;
    std::vector<std::string> keys;
};

struct DeletedRows {
    std::vector<RemovedBook> books;
};

DeletedRows delete_rows(core::db::Connection& c, std::span<const std::int64_t> asked, const std::string& only_where) {
    std::vector<std::int64_t> ids;
    if (only_where.empty()) {
        ids.assign(asked.begin(), asked.end());
    } else {
        const std::string still = "SELECT id FROM book WHERE " + only_where + " AND id IN ({placeholders})";
        const std::set<std::int64_t> selected = [&] {
            std::set<std::int64_t> out;
            core::db::for_each_id_chunk(asked, [&](std::span<const std::int64_t> chunk) {
                for (const auto id : repo::fetch_all_in<std::int64_t>(c, still, chunk)) out.insert(id);
            });
            return out;
        }();
        for (const auto id : asked) {
            if (selected.contains(id)) ids.push_back(id);
        }
    }
    std::map<std::int64_t, std::vector<repo::book_file::BookFileRow>> files;
    core::db::for_each_id_chunk(ids, [&](std::span<const std::int64_t> chunk) {
        for (auto& f : repo::book_file::find_by_books(c, chunk)) files[f.book_id].push_back(std::move(f));
    });
    core::db::for_each_id_chunk(ids, [&](std::span<const std::int64_t> chunk) { repo::book::delete_by_ids(c, chunk); });

    DeletedRows out;
    for (const std::int64_t id : ids) {
        RemovedBook book{id, {}};
        for (const auto& f : files[id]) {
            auto keys = release_file_objects(c, f);
            book.keys.insert(book.keys.end(), std::make_move_iterator(keys.begin()), std::make_move_iterator(keys.end()));
        }
        std::vector<std::string> pictures;
        for (const auto& name : media::cover::book_picture_keys(id)) {
            auto served = repo::stored_object::remove(c, name);
            if (served && *served != name) pictures.push_back(std::move(*served));
        }
        repo::stored_object::release_keys(c, pictures);
        book.keys.insert(book.keys.end(), std::make_move_iterator(pictures.begin()), std::make_move_iterator(pictures.end()));
        out.books.push_back(std::move(book));
    }
    return out;
}

}  // namespace

std::vector<std::string> release_file_objects(core::db::Connection& c, const repo::book_file::BookFileRow& file) {
    std::vector<std::string> keys;
    std::string key = core::blob::payload_key_of(file);
    // A stored key is the payload's identity; should another row name the same object it stays
    // with that row.
    if (repo::book_file::count_by_object_key(c, key) == 0) {
        // The versions earlier write-backs retired go with the deletion itself, not after the
        // retention window: the user deleted the file.
        for (auto& former : repo::stored_object::release_versions(c, core::blob::name_of_key(key))) {
            if (former != key && repo::book_file::count_by_object_key(c, former) == 0) keys.push_back(std::move(former));
        }
        keys.push_back(std::move(key));
    }
    // The records go with the row that named the objects: a file that takes the ids later finds
    // none of them.
    for (auto sidecar : {service::sidecar::sidecar_object_key(file.book_id, file.id),
                         service::sidecar::sidecar_cover_key(file.book_id, file.id)}) {
        auto served = repo::stored_object::remove(c, sidecar);
        if (served && *served != sidecar) keys.push_back(std::move(*served));
        keys.push_back(std::move(sidecar));
    }
    repo::stored_object::release_keys(c, keys);
    return keys;
}

runtime::Task<ObjectsRemoved> remove_released(const core::db::Database& db, core::blob::DeletionRound& round,
                                              std::vector<std::string> keys) {
    ObjectsRemoved outcome;
    for (auto& key : keys) {
        auto removing = round.remove(key);
        const auto removal = co_await std::move(removing);
        if (removal.done) {
            outcome.removed.push_back(std::move(key));
            continue;
        }
        if (removal.tried) outcome.refused.emplace_back(key, removal.error);
        outcome.left.push_back(std::move(key));
    }
    if (!outcome.removed.empty()) {
        // A release left behind names nothing: the next collection finds its object gone.
        auto forgetting = db.write([&outcome](core::db::Connection& c) { repo::stored_object::forget_retired(c, outcome.removed); });
        co_await runtime::failure_of(std::move(forgetting));
    }
    co_return outcome;
}

runtime::Task<BooksDeleted> delete_books_for_good(const core::db::Database& db, core::blob::BlobStoreHandle store,
                                                  std::vector<std::int64_t> ids, std::string only_where) {
    BooksDeleted outcome;
    if (ids.empty()) co_return outcome;
    // A write-back of one of the books that is running finishes first; one that comes later
    // finds no row and puts nothing back. An upload restoring one from the trash finishes first
    // too, and takes it out of a purge.
    auto owning = own_book_objects(ids);
    const auto owned = co_await std::move(owning);
    // The rows go a step of books at a time, so that other users' writes (a sign-in's) go
    // between the steps of a large deletion; each book's rows go whole in one step, and its
    // objects are removed only once the step that removed its rows has committed.
    DeletedRows removed;
    for (std::size_t from = 0; from < ids.size(); from += deletion_step_books) {
        const auto part = std::span<const std::int64_t>(ids).subspan(from, std::min(deletion_step_books, ids.size() - from));
        auto deleting = db.transaction([part, &only_where](core::db::Connection& c) { return delete_rows(c, part, only_where); });
        auto step = co_await std::move(deleting);
        removed.books.insert(removed.books.end(), std::make_move_iterator(step.books.begin()),
                             std::make_move_iterator(step.books.end()));
    }
    outcome.deleted = removed.books.size();
    if (!store) co_return outcome;
    // One round for every book: a store that cannot be reached fails the first removal, and
    // the others are not sent, so the answer comes within the store's operation limit however
    // many books and keys there are.
    core::blob::DeletionRound round(*store);
    for (const auto& book : removed.books) {
        auto removing = remove_released(db, round, book.keys);
        const auto objects = co_await std::move(removing);
        for (const auto& [key, error] : objects.refused) {
            log::warn(kBookDeletionTarget, "Failed to delete objects (left for orphan GC)", {{"key", key}, {"error", error}});
        }
        auto covers = media::cover::delete_book_covers(db, round, book.id);
        const bool covers_gone = co_await std::move(covers);
        if (!objects.left.empty() || !covers_gone) outcome.kept.push_back(book.id);
    }
    if (round.skipped() > 0) {
        log::warn(kBookDeletionTarget, "Objects of deleted books left for orphan GC",
                  {{"skipped", static_cast<std::int64_t>(round.skipped())}, {"books", static_cast<std::int64_t>(outcome.kept.size())}});
    }
    co_return outcome;
}

runtime::Task<std::vector<std::int64_t>> delete_books(const core::db::Database& db, core::blob::BlobStoreHandle store,
                                                      std::vector<std::int64_t> ids) {
    auto deleting = delete_books_for_good(db, std::move(store), std::move(ids));
    co_return (co_await std::move(deleting)).kept;
}

}  // namespace folioark::service::books
