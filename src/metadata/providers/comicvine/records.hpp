/*
 * Plain data records that tie each C++ field to its JSON key through a constexpr json_record()
 * description. Small records for credits, images, publishers and volume references nest inside
 * Volume and IssueDetail, which in turn sit in three envelopes that differ only in the shape of
 * "results". Nearly every field is optional, so the mapping code can tell an absent value from an
 * empty one and choose a fallback.
 */
#pragma once
// The ComicVine API answers the provider reads. Every answer is an envelope whose "results"
// hold a list of volumes (search, volume and issue lookups), one volume or one issue detail.

#include "platform/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::metadata::providers::comicvine {

// The role is free text that may name several jobs separated by commas, for example "writer,
// artist". The mapping code skips a credit that lacks either field when it looks for roles.
struct PersonCredit {
    std::optional<std::string> name;
    std::optional<std::string> role;
    // Pairs each key with a member pointer. A new field must be listed here as well as declared,
    // since the description is written by hand.
    static constexpr auto json_record() {
        return json::record("PersonCredit", json::optional("name", &PersonCredit::name), json::optional("role", &PersonCredit::role));
    }
};

// Shared by characters, teams, story arcs and locations, of which only the name is used.
struct NamedCredit {
    std::optional<std::string> name;
    static constexpr auto json_record() { return json::record("NamedCredit", json::optional("name", &NamedCredit::name)); }
};

// Holds the single size that ends up as the thumbnail URL.
struct ImageUrls {
    std::optional<std::string> medium_url;
    static constexpr auto json_record() { return json::record("ImageUrls", json::optional("medium_url", &ImageUrls::medium_url)); }
};

struct Publisher {
    std::optional<std::string> name;
    static constexpr auto json_record() { return json::record("Publisher", json::optional("name", &Publisher::name)); }
};

// The parent volume as an issue refers to it. It carries neither publisher nor issue count, which
// is why the issue mapping takes a separate, full Volume as well.
struct VolumeRef {
    std::optional<std::string> name;
    static constexpr auto json_record() { return json::record("VolumeRef", json::optional("name", &VolumeRef::name)); }
};

using PersonCredits = std::optional<std::vector<PersonCredit>>;
using NamedCredits = std::optional<std::vector<NamedCredit>>;

// A volume, or an issue of a list answer: both arrive in the same record.
struct Volume {
    // The only field that is not optional. It starts at 0 and is written into the provider item
    // id, after "4050-" for a volume and "4000-" for an issue.
    std::int64_t id = 0;
    std::optional<std::string> name;
    std::optional<std::string> description;
    // Stands in for the description when that is absent.
    std::optional<std::string> deck;
    std::optional<Publisher> publisher;
    // Kept as text and checked during mapping: "2011" becomes the date "2011-01-01", while
    // anything but four digits, or "0000", gives no date.
    std::optional<std::string> start_year;
    // Becomes the series total, both for the volume itself and for issues mapped together with it.
    std::optional<std::int32_t> count_of_issues;
    std::optional<ImageUrls> image;
    std::optional<std::string> site_detail_url;
    // Text rather than a number, since values such as "1/2" or "1.MU" have to survive.
    std::optional<std::string> issue_number;
    std::optional<std::string> cover_date;
    std::optional<std::string> store_date;
    std::optional<std::string> resource_type;
    // Used when the record is an issue: its name supplies the series name and the first part of
    // the title.
    std::optional<VolumeRef> volume;
    // For this and the credit lists below, an absent list and an empty one lead to the same result
    // in the mapping: no names are added.
    PersonCredits person_credits;
    NamedCredits character_credits;
    NamedCredits team_credits;
    NamedCredits story_arc_credits;
    NamedCredits location_credits;
    static constexpr auto json_record() {
        using S = Volume;
        using json::optional;
        return json::record("Volume", json::defaulted("id", &S::id), optional("name", &S::name),
                            optional("description", &S::description), optional("deck", &S::deck),
                            optional("publisher", &S::publisher), optional("start_year", &S::start_year),
                            optional("count_of_issues", &S::count_of_issues), optional("image", &S::image),
                            optional("site_detail_url", &S::site_detail_url), optional("issue_number", &S::issue_number),
                            optional("cover_date", &S::cover_date), optional("store_date", &S::store_date),
                            optional("resource_type", &S::resource_type), optional("volume", &S::volume),
                            optional("person_credits", &S::person_credits),
                            optional("character_credits", &S::character_credits), optional("team_credits", &S::team_credits),
                            optional("story_arc_credits", &S::story_arc_credits),
                            optional("location_credits", &S::location_credits));
    }
};

// One issue in full. Its fields must keep the same names as those in Volume, because one template
// maps both records; it has no id or publisher, so these come from the caller.
struct IssueDetail {
    std::optional<std::string> issue_number;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> deck;
    std::optional<ImageUrls> image;
    std::optional<std::string> cover_date;
    std::optional<std::string> store_date;
    std::optional<std::string> site_detail_url;
    std::optional<VolumeRef> volume;
    PersonCredits person_credits;
    NamedCredits character_credits;
    NamedCredits team_credits;
    NamedCredits story_arc_credits;
    NamedCredits location_credits;
    static constexpr auto json_record() {
        using S = IssueDetail;
        using json::optional;
        return json::record("IssueDetail", optional("issue_number", &S::issue_number), optional("name", &S::name),
                            optional("description", &S::description), optional("deck", &S::deck), optional("image", &S::image),
                            optional("cover_date", &S::cover_date), optional("store_date", &S::store_date),
                            optional("site_detail_url", &S::site_detail_url), optional("volume", &S::volume),
                            optional("person_credits", &S::person_credits),
                            optional("character_credits", &S::character_credits), optional("team_credits", &S::team_credits),
                            optional("story_arc_credits", &S::story_arc_credits),
                            optional("location_credits", &S::location_credits));
    }
};

// The list form, where issues and volumes alike arrive as Volume entries.
struct ApiResponse {
    std::optional<std::vector<Volume>> results;
    static constexpr auto json_record() { return json::record("ApiResponse", json::optional("results", &ApiResponse::results)); }
};

// Here "results" is a single object, so an answer with a list in that place needs ApiResponse
// instead.
struct VolumeDetailResponse {
    std::optional<Volume> results;
    static constexpr auto json_record() {
        return json::record("VolumeDetailResponse", json::optional("results", &VolumeDetailResponse::results));
    }
};

// Same single-object shape, but holding an IssueDetail, whose id the caller has to remember from
// its request.
struct IssueDetailResponse {
    std::optional<IssueDetail> results;
    static constexpr auto json_record() {
        return json::record("IssueDetailResponse", json::optional("results", &IssueDetailResponse::results));
    }
};

}  // namespace folioark::metadata::providers::comicvine
