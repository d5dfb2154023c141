#pragma once
// Background writers of a book's stored objects and the book's deletion take turns: writers
// share a book, a deletion has it alone. A write-back that started before a delete finishes
// before the delete removes the rows and objects; one that comes after finds no row and
// writes nothing, so a deleted book's payload never comes back.

#include "core/db/database.hpp"
#include "platform/runtime/rwlock.hpp"
#include "platform/runtime/turn.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace folioark::service::books {

// A writer's share of the book; waits while a deletion of it runs or is queued.
runtime::Task<runtime::RwLock::ReadGuard> share_book_objects(std::int64_t book_id);
// A deletion's hold on the books it owns, given back when it goes.
using OwnedBooks = std::vector<runtime::RwLock::WriteGuard>;

class BookShare;

// The share, taken first and then a look at the catalogue: an empty share when the book's
// row (or, given one, the file's row of that book) is gone by then, and the writer then
// writes nothing. Throws what the read throws.
runtime::Task<BookShare> share_live_book_objects(const core::db::Database& db, std::int64_t book_id,
                                                 std::optional<std::int64_t> book_file_id = {});

// A writer's share of a live book, with the book it is of. The writers of a book's covers and
// sidecar that run under a share their caller holds take this in place of a bare book id:
// only taking the share gives one, so none of them can be reached without the turn (and none
// takes a second share, which would wait behind a queued deletion that waits for the first).
class BookShare {
public:
    BookShare() = default;
    std::int64_t book_id() const { return book_id_; }
    // False once the book was found gone (or the share released): write nothing then.
    explicit operator bool() const { return static_cast<bool>(permit_); }
    void release() { permit_.unlock(); }

private:
    friend runtime::Task<BookShare> share_live_book_objects(const core::db::Database&, std::int64_t,
                                                            std::optional<std::int64_t>);
    BookShare(std::int64_t book_id, runtime::RwLock::ReadGuard permit) : book_id_(book_id), permit_(std::move(permit)) {}
    std::int64_t book_id_ = 0;
    runtime::RwLock::ReadGuard permit_;
};

// The one turn to change the book's pictures: the changes of one book's cover (an upload, a
// regeneration, a cover from an address, a bulk cover) run one after another, each from its
// writes to the rows that record them, so that each answers for what it stored and recorded.
// Taken under the book's share, never the other way round.
runtime::Task<runtime::Turn::Held> take_picture_turn(std::int64_t book_id);

// The books alone, in ascending id order (so two deletions never wait for each other's
// books crosswise); waits for the writers that hold a share.
runtime::Task<OwnedBooks> own_book_objects(std::span<const std::int64_t> book_ids);

// Writers and deletions queued for the book's turns, for the tests that order them.
std::size_t book_object_waiters(std::int64_t book_id);

}  // namespace folioark::service::books
