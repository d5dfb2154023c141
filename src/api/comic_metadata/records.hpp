/*
 * Pairs each record's members with a constexpr json_record that binds them to their JSON keys, so
 * one description serves the struct and its JSON form. Comic values and locks come from macro
 * lists expanded twice, once into members and once into fields; both expansions must use the same
 * list. The stored answer mixes optional and required fields, the update request defaults all of
 * its own, and the archive record omits what it does not have.
 */
#pragma once
// The records of the comic metadata routes: the stored comic part of a book with its first
// eight locks and flat creator list, the update request, and what an archive's ComicInfo.xml
// holds.

#include "core/repository/metadata_update_payload.hpp"
#include "platform/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::api::comic_metadata {

// One credit, not one person: the same name under two roles makes two entries with different ids.
struct ComicCreatorEntry {
    std::int64_t id = 0;  // the mapping row's id
    std::string name;
    std::string role;
    static constexpr auto json_record() {
        using S = ComicCreatorEntry;
        using namespace json;
        return record("ComicCreatorEntry", required("id", &S::id), required("name", &S::name), required("role", &S::role));
    }
};

// The eight lock flags the answer carries, in its order.
#define FOLIOARK_COMIC_RESPONSE_LOCKS(X)              \
    X(issue_number_locked, issueNumberLocked)         \
    X(volume_name_locked, volumeNameLocked)           \
    X(volume_number_locked, volumeNumberLocked)       \
    X(story_arc_locked, storyArcLocked)               \
    X(story_arc_number_locked, storyArcNumberLocked)  \
    X(alternate_series_locked, alternateSeriesLocked) \
    X(alternate_issue_locked, alternateIssueLocked)   \
    X(imprint_locked, imprintLocked)

// The locks come from the eight-entry list above, while the update request takes its locks from
// FOLIOARK_COMIC_METADATA_LOCKS. A lock that is only in the latter can be sent but is not shown in
// this answer.
struct ComicMetadataResponse {
    std::int64_t book_id = 0;
#define FOLIOARK_CR_VALUE(member, camel, type) std::optional<type> member;
    FOLIOARK_COMIC_METADATA_VALUES(FOLIOARK_CR_VALUE)
#undef FOLIOARK_CR_VALUE
#define FOLIOARK_CR_LOCK(lock, camel) bool lock = false;
    FOLIOARK_COMIC_RESPONSE_LOCKS(FOLIOARK_CR_LOCK)
#undef FOLIOARK_CR_LOCK
    std::vector<std::string> characters;
    std::vector<std::string> teams;
    std::vector<std::string> locations;
    // A plain vector like the name lists above, so a book without creators answers an empty list,
    // not null.
    std::vector<ComicCreatorEntry> creators;

    static constexpr auto json_record() {
        using S = ComicMetadataResponse;
        using namespace json;
// The comma leads because "bookId" always stands before the expansion and the list entries carry
// no separators. For example, the entry imprint_locked becomes the text: ,
// required("imprintLocked", &S::imprint_locked).
#define FOLIOARK_CR_VALUE(member, camel, type) , optional(#camel, &S::member)
#define FOLIOARK_CR_LOCK(lock, camel) , required(#camel, &S::lock)
        return record("ComicMetadataResponse", required("bookId", &S::book_id) FOLIOARK_COMIC_METADATA_VALUES(FOLIOARK_CR_VALUE)
                                                   FOLIOARK_COMIC_RESPONSE_LOCKS(FOLIOARK_CR_LOCK),
                      required("characters", &S::characters), required("teams", &S::teams),
                      required("locations", &S::locations), required("creators", &S::creators));
#undef FOLIOARK_CR_VALUE
#undef FOLIOARK_CR_LOCK
    }
};

// Carries no id, unlike ComicCreatorEntry: an edit replaces the whole creator list, so ids from an
// earlier answer have no use here.
struct CreatorInput {
    std::string name;
    std::string role;
    static constexpr auto json_record() {
        using S = CreatorInput;
        using namespace json;
        return record("CreatorInput", required("name", &S::name), required("role", &S::role));
    }
};

// Every member may be left out (or null); in the array form, trailing members too.
struct ComicMetadataUpdateRequest {
// The optionals let the handler see what was not sent. That matters most for the lists, where
// absent and empty lead to different results; a lock is folded to a plain bool before it is
// stored.
#define FOLIOARK_CU_VALUE(member, camel, type) std::optional<type> member;
    FOLIOARK_COMIC_METADATA_VALUES(FOLIOARK_CU_VALUE)
#undef FOLIOARK_CU_VALUE
#define FOLIOARK_CU_LOCK(lock, camel) std::optional<bool> lock;
    FOLIOARK_COMIC_METADATA_LOCKS(FOLIOARK_CU_LOCK)
#undef FOLIOARK_CU_LOCK
    std::optional<std::vector<std::string>> characters;
    std::optional<std::vector<std::string>> teams;
    std::optional<std::vector<std::string>> locations;
    std::optional<std::vector<CreatorInput>> creators;

    static constexpr auto json_record() {
        using S = ComicMetadataUpdateRequest;
        using namespace json;
// Here the comma trails, since the expansions come first and the "characters" field follows the
// last of them.
#define FOLIOARK_CU_VALUE(member, camel, type) defaulted(#camel, &S::member),
#define FOLIOARK_CU_LOCK(lock, camel) defaulted(#camel, &S::lock),
        // The order of the fields is part of the request format, because the array form matches by
        // position: values, then locks, then the four lists. An entry inserted in the middle of
        // either macro list shifts every position after it.
        return record("ComicMetadataUpdateRequest", FOLIOARK_COMIC_METADATA_VALUES(FOLIOARK_CU_VALUE)
                                                        FOLIOARK_COMIC_METADATA_LOCKS(FOLIOARK_CU_LOCK)
                                                            defaulted("characters", &S::characters),
                      defaulted("teams", &S::teams), defaulted("locations", &S::locations),
                      defaulted("creators", &S::creators));
#undef FOLIOARK_CU_VALUE
#undef FOLIOARK_CU_LOCK
    }
};

// What the extractor found in the archive, with no book id and no locks because nothing here is
// stored. Every member is optional, as an archive may supply any part of it.
struct ComicInfoMetadataDto {
    std::optional<std::string> title;
    std::optional<std::string> subtitle;
    std::optional<std::string> publisher;
    std::optional<std::string> published_date;
    std::optional<std::string> description;
    std::optional<std::string> series_name;
    std::optional<float> series_number;
    std::optional<std::string> isbn13;
    std::optional<std::string> isbn10;
    std::optional<std::int32_t> page_count;
    std::optional<std::string> language;
    // Optional around the vector so that a missing list can be told from an empty one; the handler
    // sets it only when there is at least one name.
    std::optional<std::vector<std::string>> authors;
    std::optional<std::vector<std::string>> categories;
    std::optional<std::vector<std::string>> tags;

    // Unset members leave no key behind: an archive giving only a page count of 24 is written as
    // {"pageCount":24}.
    static constexpr auto json_record() {
        using S = ComicInfoMetadataDto;
        using namespace json;
        return record("ComicInfoMetadataDto", optional("title", &S::title).omit_when_empty(),
                      optional("subtitle", &S::subtitle).omit_when_empty(),
                      optional("publisher", &S::publisher).omit_when_empty(),
                      optional("publishedDate", &S::published_date).omit_when_empty(),
                      optional("description", &S::description).omit_when_empty(),
                      optional("seriesName", &S::series_name).omit_when_empty(),
                      optional("seriesNumber", &S::series_number).omit_when_empty(),
                      optional("isbn13", &S::isbn13).omit_when_empty(), optional("isbn10", &S::isbn10).omit_when_empty(),
                      optional("pageCount", &S::page_count).omit_when_empty(),
                      optional("language", &S::language).omit_when_empty(),
                      optional("authors", &S::authors).omit_when_empty(),
                      optional("categories", &S::categories).omit_when_empty(),
                      optional("tags", &S::tags).omit_when_empty());
    }
};

}  // namespace folioark::api::comic_metadata
