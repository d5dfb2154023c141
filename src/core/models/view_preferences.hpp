/*
 * Describes two JSON records and reads each through its from_stored, which never reports why a
 * text was refused. Required keys decide how much survives: one missing key anywhere in the nested
 * records makes the whole text unreadable, so even its good parts give way to the defaults. Names
 * such as sort directions and views are plain strings that are not checked here.
 */
#pragma once
// Per-user view settings kept as JSON text in `user_settings`: how book views are sorted and
// shown ("entityViewPreferences") and whether each reader uses the user's general settings or
// each book's own ("perBookSetting"). A row that is absent or does not read gives the
// default record as a whole, silently.

#include "platform/json/read.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::core::models {

struct SortCriterion {
    std::string field;
    std::string order;

    bool operator==(const SortCriterion&) const = default;
    static constexpr auto json_record() {
        using S = SortCriterion;
        return json::record("SortCriterion", json::required("field", &S::field), json::required("order", &S::order));
    }
};

// The member initialisers here are not the defaults a user gets; those are set in
// EntityViewPreferences::global. Only sortCriteria may be left out of the JSON.
struct GlobalPreferences {
    std::string sort_key;
    std::string sort_dir;
    std::optional<std::vector<SortCriterion>> sort_criteria;
    std::string view;
    float cover_size = 0;
    bool series_collapsed = false;
    bool overlay_book_type = false;

    bool operator==(const GlobalPreferences&) const = default;
    static constexpr auto json_record() {
        using S = GlobalPreferences;
        return json::record("GlobalPreferences", json::required("sortKey", &S::sort_key),
                            json::required("sortDir", &S::sort_dir), json::defaulted("sortCriteria", &S::sort_criteria),
                            json::required("view", &S::view), json::required("coverSize", &S::cover_size),
                            json::required("seriesCollapsed", &S::series_collapsed),
                            json::required("overlayBookType", &S::overlay_book_type));
    }
};

// Each field is optional so that "not set" stays distinct from a set false or 0:
// {"seriesCollapsed": false} gives series_collapsed a value and leaves the other six empty.
// Combining these with the global preferences is left to the caller.
struct OverrideDetails {
    std::optional<std::string> sort_key;
    std::optional<std::string> sort_dir;
    std::optional<std::vector<SortCriterion>> sort_criteria;
    std::optional<std::string> view;
    std::optional<bool> series_collapsed;
    std::optional<bool> overlay_book_type;
    std::optional<float> cover_size;

    bool operator==(const OverrideDetails&) const = default;
    static constexpr auto json_record() {
        using S = OverrideDetails;
        return json::record("OverrideDetails", json::defaulted("sortKey", &S::sort_key),
                            json::defaulted("sortDir", &S::sort_dir), json::defaulted("sortCriteria", &S::sort_criteria),
                            json::defaulted("view", &S::view), json::defaulted("seriesCollapsed", &S::series_collapsed),
                            json::defaulted("overlayBookType", &S::overlay_book_type),
                            json::defaulted("coverSize", &S::cover_size));
    }
};

// The preferences key must be present, but its object may be empty, since none of the keys in
// OverrideDetails is required.
struct OverridePreference {
    std::string entity_type;
    std::int64_t entity_id = 0;
    OverrideDetails preferences;

    bool operator==(const OverridePreference&) const = default;
    static constexpr auto json_record() {
        using S = OverridePreference;
        return json::record("OverridePreference", json::required("entityType", &S::entity_type),
                            json::required("entityId", &S::entity_id), json::required("preferences", &S::preferences));
    }
};

struct EntityViewPreferences {
    // Filled by position, so the values must follow the member order of GlobalPreferences: the
    // last three are cover_size 1.0, series_collapsed false and overlay_book_type true. Swapping
    // the two flags in that struct would still compile and silently exchange their defaults.
    GlobalPreferences global{"title", "ASC", std::nullopt, "GRID", 1.0f, false, true};
    // Kept as read: two entries for the same entity type and id both stay in the list.
    std::optional<std::vector<OverridePreference>> overrides;

    bool operator==(const EntityViewPreferences&) const = default;
    static EntityViewPreferences from_stored(const std::optional<std::string>& stored);
    static constexpr auto json_record() {
        using S = EntityViewPreferences;
        // A text holding only overrides does not read, because global is required, and from_stored
        // then drops those overrides as well.
        return json::record("EntityViewPreferences", json::required("global", &S::global),
                            json::defaulted("overrides", &S::overrides));
    }
};

// All four keys are required, although each member has a default: a stored {"pdf": "..."} alone is
// refused and pdf goes back to "Individual" with the rest.
struct PerBookSetting {
    std::string pdf = "Individual";
    std::string epub = "Individual";
    std::string cbx = "Individual";
    std::string new_pdf = "Individual";

    bool operator==(const PerBookSetting&) const = default;
    static PerBookSetting from_stored(const std::optional<std::string>& stored);
    static constexpr auto json_record() {
        using S = PerBookSetting;
        return json::record("PerBookSetting", json::required("pdf", &S::pdf), json::required("epub", &S::epub),
                            json::required("cbx", &S::cbx), json::required("newPdf", &S::new_pdf));
    }
};

inline EntityViewPreferences EntityViewPreferences::from_stored(const std::optional<std::string>& stored) {
    if (!stored) return {};
    // An absent row and an unreadable text end in the same record, so a caller cannot tell them
    // apart from the result.
    return json::try_read_json<EntityViewPreferences>(*stored).value_or(EntityViewPreferences{});
}

inline PerBookSetting PerBookSetting::from_stored(const std::optional<std::string>& stored) {
    if (!stored) return {};
    return json::try_read_json<PerBookSetting>(*stored).value_or(PerBookSetting{});
}

}  // namespace folioark::core::models
