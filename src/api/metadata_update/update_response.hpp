/*
 * Turns a BookMetadataDto and an optional cover failure into the record that is written as the
 * JSON answer. The value and lock fields come from shared macro lists, each expanded three times:
 * as members, as entries of json_record and as assignments in from. A field added to a list
 * therefore reaches all three places, while the fields spelled out by hand must be added to each
 * of them.
 */
#pragma once
// The answer of the single-book metadata update: the stored metadata after the update, its
// locks in the update's own order (the Douban flags before reviewsLocked), the comic part
// (null without one), the name lists with moods before tags, and the cover problem, if any.

#include "api/books/records.hpp"

namespace folioark::api::metadata_update {

// Calls L(member, key) once per lock. The sequence here sets the order of both the members and the
// json_record entries, and a lock named twice would declare the same member twice.
#define FOLIOARK_UPDATE_RESPONSE_LOCKS(L) FOLIOARK_METADATA_LOCKS_HEAD(L) FOLIOARK_METADATA_LOCKS_DOUBAN(L) \
    L(reviews_locked, "reviewsLocked") FOLIOARK_METADATA_LOCKS_TAIL(L)

struct MetadataUpdateResponse {
    std::int64_t book_id = 0;
    std::string title;
#define FOLIOARK_UR_VALUE(member, key, type) std::optional<type> member;
    FOLIOARK_METADATA_DTO_VALUES(FOLIOARK_UR_VALUE)
#undef FOLIOARK_UR_VALUE
#define FOLIOARK_UR_LOCK(member, key) bool member = false;
    FOLIOARK_UPDATE_RESPONSE_LOCKS(FOLIOARK_UR_LOCK)
#undef FOLIOARK_UR_LOCK
    bool all_metadata_locked = false;
    std::optional<books::ComicMetadataDto> comic_metadata;
    std::vector<std::string> authors;
    std::vector<std::string> categories;
    std::vector<std::string> moods;
    std::vector<std::string> tags;
    // Holds the text take_cover returned when the cover could not be fetched or stored; the
    // metadata edit stands and the answer is still a 200.
    std::optional<std::string> cover_error;

    static MetadataUpdateResponse from(books::BookMetadataDto full, std::optional<std::string> cover_error);

    static constexpr auto json_record() {
        using S = MetadataUpdateResponse;
        using namespace json;
// Both expansions start with a comma so that they chain directly after the title entry. Values are
// optional keys, locks are required ones.
#define FOLIOARK_UR_VALUE(member, key, type) , optional(key, &S::member)
#define FOLIOARK_UR_LOCK(member, key) , required(key, &S::member)
        return record("MetadataUpdateResponse", required("bookId", &S::book_id), required("title", &S::title)
                                                    FOLIOARK_METADATA_DTO_VALUES(FOLIOARK_UR_VALUE)
                                                        FOLIOARK_UPDATE_RESPONSE_LOCKS(FOLIOARK_UR_LOCK),
                      required("allMetadataLocked", &S::all_metadata_locked), optional("comicMetadata", &S::comic_metadata),
                      required("authors", &S::authors), required("categories", &S::categories),
                      required("moods", &S::moods), required("tags", &S::tags),
                      optional("coverError", &S::cover_error).omit_when_empty());
#undef FOLIOARK_UR_VALUE
#undef FOLIOARK_UR_LOCK
    }
};

// Takes the DTO by value and moves its strings and lists out, so a caller done with its copy
// should pass it with std::move. An unset all_metadata_locked is answered as false.
inline MetadataUpdateResponse MetadataUpdateResponse::from(books::BookMetadataDto full, std::optional<std::string> cover_error) {
    MetadataUpdateResponse r;
    r.book_id = full.book_id;
    r.title = std::move(full.title);
#define FOLIOARK_UR_VALUE(member, key, type) r.member = std::move(full.member);
    FOLIOARK_METADATA_DTO_VALUES(FOLIOARK_UR_VALUE)
#undef FOLIOARK_UR_VALUE
#define FOLIOARK_UR_LOCK(member, key) r.member = full.member;
    FOLIOARK_UPDATE_RESPONSE_LOCKS(FOLIOARK_UR_LOCK)
#undef FOLIOARK_UR_LOCK
    r.all_metadata_locked = full.all_metadata_locked.value_or(false);
    r.comic_metadata = std::move(full.comic_metadata);
    r.authors = std::move(full.authors);
    r.categories = std::move(full.categories);
    r.moods = std::move(full.moods);
    r.tags = std::move(full.tags);
    r.cover_error = std::move(cover_error);
    return r;
}

}  // namespace folioark::api::metadata_update
