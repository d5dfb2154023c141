/*
 * Defines the two request bodies and the one answer record of the bookmark routes, with their JSON
 * names in json_record(). The bodies mark what may be left out as defaulted, the answer marks it
 * optional. The handlers turn a body into repository fields, and a stored row into a BookmarkDto
 * through bookmark_dto.
 */
#pragma once
// The bookmark bodies and the bookmark as every bookmarks route answers it.

#include "core/repository/bookmark.hpp"
#include "platform/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::api::bookmarks {

// POST /api/v1/bookmarks: a position in a text (`cfi`) or in an audiobook (`positionMs`,
// `trackIndex`); nothing but the book is required.
struct CreateBookmarkRequest {
    std::int64_t book_id = 0;
    std::optional<std::string> cfi;
    // Unset and 0 differ: a position of 0 is a real place, the start. No rule here ties the text
    // position to the audio one, so a body may give both or neither.
    std::optional<std::int64_t> position_ms;
    std::optional<std::int32_t> track_index;
    std::optional<std::string> title;
    std::optional<std::string> color;
    std::optional<std::string> notes;
    std::optional<std::int32_t> priority;

    static constexpr auto json_record() {
        using S = CreateBookmarkRequest;
        using namespace json;
        return record("CreateBookmarkRequest", required("bookId", &S::book_id), defaulted("cfi", &S::cfi),
                      defaulted("positionMs", &S::position_ms), defaulted("trackIndex", &S::track_index),
                      defaulted("title", &S::title), defaulted("color", &S::color), defaulted("notes", &S::notes),
                      defaulted("priority", &S::priority));
    }
};

// PUT /api/v1/bookmarks/{bookmarkId}: present values replace stored ones.
struct UpdateBookmarkRequest {
    // There is no book id among these members, so an update cannot name another book for the
    // bookmark.
    std::optional<std::string> title;
    std::optional<std::string> cfi;
    std::optional<std::int64_t> position_ms;
    std::optional<std::int32_t> track_index;
    std::optional<std::string> color;
    std::optional<std::string> notes;
    std::optional<std::int32_t> priority;

    static constexpr auto json_record() {
        using S = UpdateBookmarkRequest;
        using namespace json;
        return record("UpdateBookmarkRequest", defaulted("title", &S::title), defaulted("cfi", &S::cfi),
                      defaulted("positionMs", &S::position_ms), defaulted("trackIndex", &S::track_index),
                      defaulted("color", &S::color), defaulted("notes", &S::notes), defaulted("priority", &S::priority));
    }
};

struct BookmarkDto {
    // bookmark_dto fills these members by position, so their order matters; a new member needs a
    // matching value there at the same place.
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::int64_t book_id = 0;
    std::optional<std::string> cfi;
    std::optional<std::int64_t> position_ms;
    std::optional<std::int32_t> track_index;
    std::optional<std::string> title;
    std::optional<std::string> color;
    std::optional<std::string> notes;
    std::optional<std::int32_t> priority;
    std::string created_at;
    std::string updated_at;

    static constexpr auto json_record() {
        using S = BookmarkDto;
        using namespace json;
        return record("BookmarkDto", required("id", &S::id), required("userId", &S::user_id),
                      required("bookId", &S::book_id), optional("cfi", &S::cfi), optional("positionMs", &S::position_ms),
                      optional("trackIndex", &S::track_index), optional("title", &S::title),
                      optional("color", &S::color), optional("notes", &S::notes), optional("priority", &S::priority),
                      required("createdAt", &S::created_at), required("updatedAt", &S::updated_at));
    }
};

// Takes the row by value and moves its texts out; a caller that is done with the row passes it
// with std::move to spare the copies.
BookmarkDto bookmark_dto(core::repository::BookmarkRow row);

}  // namespace folioark::api::bookmarks
