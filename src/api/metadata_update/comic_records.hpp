/*
 * Ties JSON keys to the members of two plain records, so that the shared JSON code can fill them
 * without a hand-written parser. Each record holds only data and a constexpr json_record() that
 * pairs every key with a member pointer. The larger record nests the smaller one through its list
 * of creators. No value is checked for meaning here; the types and the required or defaulted marks
 * are the whole contract.
 */
#pragma once
// The body with which the web client saves one book's comic metadata: fourteen values, a lock
// flag for each value and relation, and the characters, teams, locations and creators. Unlike
// the metadata update it is read straight from the request text, with strict integers; every
// key may be left out, also from the end of the array form.

#include "platform/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::api::metadata_update {

// One credit: a person's name with the role they had. Both keys are required, unlike those of the
// request below, so an entry that gives a name without a role is refused.
struct CreatorInput {
    std::string name;
    std::string role;

    static constexpr auto json_record() {
        using S = CreatorInput;
        return json::record("CreatorInput", json::required("name", &S::name), json::required("role", &S::role));
    }
};

// Every member is an optional, so a value that was left out stays distinct from one sent as an
// empty text, 0, false or an empty list.
struct ComicMetadataUpdateRequest {
    std::optional<std::string> issue_number;
    std::optional<std::string> volume_name;
    // No lenient reader is named for this key or for storyArcNumber in json_record(), whereas the
    // bulk edit names json::lenient_i32 for its integers; a number sent as text is therefore not
    // accepted here.
    std::optional<std::int32_t> volume_number;
    std::optional<std::string> story_arc;
    std::optional<std::int32_t> story_arc_number;
    std::optional<std::string> alternate_series;
    std::optional<std::string> alternate_issue;
    std::optional<std::string> imprint;
    std::optional<std::string> format;
    std::optional<bool> black_and_white;
    std::optional<bool> manga;
    std::optional<std::string> reading_direction;
    std::optional<std::string> web_link;
    std::optional<std::string> notes;
    // Three states matter: empty leaves the lock unmentioned, false and true state it. The six
    // locks from pencillers to editors have no list of their own in this record, because those
    // credits arrive as roles within creators.
    std::optional<bool> issue_number_locked, volume_name_locked, volume_number_locked, story_arc_locked,
        story_arc_number_locked, alternate_series_locked, alternate_issue_locked, imprint_locked, format_locked,
        black_and_white_locked, manga_locked, reading_direction_locked, web_link_locked, notes_locked, creators_locked,
        pencillers_locked, inkers_locked, colorists_locked, letterers_locked, cover_artists_locked, editors_locked,
        characters_locked, teams_locked, locations_locked;
    std::optional<std::vector<std::string>> characters;
    std::optional<std::vector<std::string>> teams;
    std::optional<std::vector<std::string>> locations;
    std::optional<std::vector<CreatorInput>> creators;

    static constexpr auto json_record() {
        using S = ComicMetadataUpdateRequest;
        using json::defaulted;
        // The order here is the array form's order, so inserting a key in the middle shifts the
        // meaning of later positions. Counting from 0, the values take 0 to 13, the locks 14 to
        // 37, and characters, teams, locations and creators 38 to 41.
        return json::record(
            "ComicMetadataUpdateRequest", defaulted("issueNumber", &S::issue_number),
            defaulted("volumeName", &S::volume_name), defaulted("volumeNumber", &S::volume_number),
            defaulted("storyArc", &S::story_arc), defaulted("storyArcNumber", &S::story_arc_number),
            defaulted("alternateSeries", &S::alternate_series), defaulted("alternateIssue", &S::alternate_issue),
            defaulted("imprint", &S::imprint), defaulted("format", &S::format),
            defaulted("blackAndWhite", &S::black_and_white), defaulted("manga", &S::manga),
            defaulted("readingDirection", &S::reading_direction), defaulted("webLink", &S::web_link),
            defaulted("notes", &S::notes), defaulted("issueNumberLocked", &S::issue_number_locked),
            defaulted("volumeNameLocked", &S::volume_name_locked),
            defaulted("volumeNumberLocked", &S::volume_number_locked), defaulted("storyArcLocked", &S::story_arc_locked),
            defaulted("storyArcNumberLocked", &S::story_arc_number_locked),
            defaulted("alternateSeriesLocked", &S::alternate_series_locked),
            defaulted("alternateIssueLocked", &S::alternate_issue_locked), defaulted("imprintLocked", &S::imprint_locked),
            defaulted("formatLocked", &S::format_locked), defaulted("blackAndWhiteLocked", &S::black_and_white_locked),
            defaulted("mangaLocked", &S::manga_locked), defaulted("readingDirectionLocked", &S::reading_direction_locked),
            defaulted("webLinkLocked", &S::web_link_locked), defaulted("notesLocked", &S::notes_locked),
            defaulted("creatorsLocked", &S::creators_locked), defaulted("pencillersLocked", &S::pencillers_locked),
            defaulted("inkersLocked", &S::inkers_locked), defaulted("coloristsLocked", &S::colorists_locked),
            defaulted("letterersLocked", &S::letterers_locked), defaulted("coverArtistsLocked", &S::cover_artists_locked),
            defaulted("editorsLocked", &S::editors_locked), defaulted("charactersLocked", &S::characters_locked),
            defaulted("teamsLocked", &S::teams_locked), defaulted("locationsLocked", &S::locations_locked),
            defaulted("characters", &S::characters), defaulted("teams", &S::teams), defaulted("locations", &S::locations),
            defaulted("creators", &S::creators));
    }
};

}  // namespace folioark::api::metadata_update
