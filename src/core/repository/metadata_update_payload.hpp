#pragma once
// The records of one incoming metadata update as the repository and the update service read
// them: the values and lock flags of the book row (expanded from the field catalogue), the
// four name lists, the comic part and the clear flags. Every member is optional; a lock flag
// is three-valued (absent, false, true) and only a given flag is ever written.

#include "core/models/enums.hpp"
#include "core/repository/book_metadata_fields.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Comic values: V(member, camelKey, type), in declared order.
#define FOLIOARK_COMIC_METADATA_VALUES(V)                    \
    V(issue_number, issueNumber, std::string)                \
    V(volume_name, volumeName, std::string)                  \
    V(volume_number, volumeNumber, std::int32_t)             \
    V(story_arc, storyArc, std::string)                      \
    V(story_arc_number, storyArcNumber, std::int32_t)        \
    V(alternate_series, alternateSeries, std::string)        \
    V(alternate_issue, alternateIssue, std::string)          \
    V(imprint, imprint, std::string)                         \
    V(format, format, std::string)                           \
    V(black_and_white, blackAndWhite, bool)                  \
    V(manga, manga, bool)                                    \
    V(reading_direction, readingDirection, std::string)      \
    V(web_link, webLink, std::string)                        \
    V(notes, notes, std::string)

// Comic name lists other than creators: V(member, camelKey).
#define FOLIOARK_COMIC_METADATA_LISTS(V)  \
    V(characters, characters)             \
    V(teams, teams)                       \
    V(locations, locations)               \
    V(pencillers, pencillers)             \
    V(inkers, inkers)                     \
    V(colorists, colorists)               \
    V(letterers, letterers)               \
    V(cover_artists, coverArtists)        \
    V(editors, editors)

// The 24 comic lock columns in stored order: X(lock_column, camelKey).
#define FOLIOARK_COMIC_METADATA_LOCKS(X)                   \
    X(issue_number_locked, issueNumberLocked)              \
    X(volume_name_locked, volumeNameLocked)                \
    X(volume_number_locked, volumeNumberLocked)            \
    X(story_arc_locked, storyArcLocked)                    \
    X(story_arc_number_locked, storyArcNumberLocked)       \
    X(alternate_series_locked, alternateSeriesLocked)      \
    X(alternate_issue_locked, alternateIssueLocked)        \
    X(imprint_locked, imprintLocked)                       \
    X(format_locked, formatLocked)                         \
    X(black_and_white_locked, blackAndWhiteLocked)         \
    X(manga_locked, mangaLocked)                           \
    X(reading_direction_locked, readingDirectionLocked)    \
    X(web_link_locked, webLinkLocked)                      \
    X(notes_locked, notesLocked)                           \
    X(creators_locked, creatorsLocked)                     \
    X(pencillers_locked, pencillersLocked)                 \
    X(inkers_locked, inkersLocked)                         \
    X(colorists_locked, coloristsLocked)                   \
    X(letterers_locked, letterersLocked)                   \
    X(cover_artists_locked, coverArtistsLocked)            \
    X(editors_locked, editorsLocked)                       \
    X(characters_locked, charactersLocked)                 \
    X(teams_locked, teamsLocked)                           \
    X(locations_locked, locationsLocked)

namespace folioark::core::repository {

using NameList = std::vector<std::string>;

struct ComicMetadataUpdatePayload {
#define FOLIOARK_CM_VALUE(member, camel, type) std::optional<type> member;
    FOLIOARK_COMIC_METADATA_VALUES(FOLIOARK_CM_VALUE)
#undef FOLIOARK_CM_VALUE
#define FOLIOARK_CM_LIST(member, camel) std::optional<NameList> member;
    FOLIOARK_COMIC_METADATA_LISTS(FOLIOARK_CM_LIST)
#undef FOLIOARK_CM_LIST
    // (name, role text) pairs.
    std::optional<std::vector<std::pair<std::string, std::string>>> creators;
#define FOLIOARK_CM_LOCK(lock, camel) std::optional<bool> lock;
    FOLIOARK_COMIC_METADATA_LOCKS(FOLIOARK_CM_LOCK)
#undef FOLIOARK_CM_LOCK
};

struct MetadataUpdatePayload {
#define FOLIOARK_BM_PAYLOAD_VALUE(column, camel, kind, lock, clear, extract) \
    FOLIOARK_BM_IF_##lock(book_metadata::value_type::kind column;)
    FOLIOARK_BOOK_METADATA_FIELDS(FOLIOARK_BM_PAYLOAD_VALUE)
#undef FOLIOARK_BM_PAYLOAD_VALUE
    std::optional<NameList> authors;
    std::optional<NameList> categories;
    std::optional<NameList> moods;
    std::optional<NameList> tags;
    // The address of an image to take as the book's new cover; applying the update does not
    // fetch it, the caller does.
    std::optional<std::string> thumbnail_url;
    // Absent leaves the locks alone: an automatic refresh that does not send it never
    // unlocks what a user locked.
    std::optional<bool> all_fields_locked;
    std::optional<ComicMetadataUpdatePayload> comic_metadata;
#define FOLIOARK_BM_PAYLOAD_LOCK(lock, camel) std::optional<bool> lock;
    FOLIOARK_BOOK_METADATA_LOCKS(FOLIOARK_BM_PAYLOAD_LOCK)
#undef FOLIOARK_BM_PAYLOAD_LOCK
};

// One flag per clearable field; true asks to remove the stored value or list.
struct MetadataClearFlags {
#define FOLIOARK_BM_CLEAR(column, camel, kind, lock, clear, extract) FOLIOARK_BM_IF_##clear(bool column = false;)
    FOLIOARK_BOOK_METADATA_FIELDS(FOLIOARK_BM_CLEAR)
#undef FOLIOARK_BM_CLEAR
    bool authors = false;
    bool categories = false;
    bool moods = false;
    bool tags = false;
    bool cover = false;
    bool audiobook_cover = false;
    bool reviews = false;

    bool any() const;
};

using models::enums::MetadataReplaceMode;

}  // namespace folioark::core::repository
