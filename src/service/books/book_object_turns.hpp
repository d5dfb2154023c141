#pragma once
// Background writers of a book's stored objects and the book's deletion take turns: writers
// share a book, a deletion has it alone. A write-back that started before a delete finishes
// before the delete removes the rows and objects; one that comes after finds no row and
// writes nothing, so a deleted book's payload never comes back.

#include "platform/runtime/semaphore.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace folioark::service::books {

// A writer's share of the book; waits while a deletion of it runs or is queued.
runtime::Task<runtime::Semaphore::Permit> share_book_objects(std::int64_t book_id);

// The books alone, in ascending id order (so two deletions never wait for each other's
// books crosswise); waits for the writers that hold a share.
runtime::Task<std::vector<runtime::Semaphore::Permit>> own_book_objects(std::span<const std::int64_t> book_ids);

}  // namespace folioark::service::books
