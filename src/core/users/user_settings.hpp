/*
 * Defines the value types that make up the settings document, nested under UserSettings. Each
 * struct pairs its fields with a json_record() that binds JSON names to member pointers, so the
 * JSON shape sits next to the data it describes. The member initializers double as defaults:
 * from_settings_map default-constructs a UserSettings and then replaces fields whose rows fit.
 * Optional members stand for values that may stay absent.
 */
#pragma once
// A user's settings document: the free-form rows of the user-settings store (key -> text),
// turned into one object of fixed shape for the web client. A missing row, or a stored text
// that does not fit its key, gives that key's built-in default, so the client always finds
// every reader setting; rows under keys the document does not know are ignored.

#include "core/users/reader_settings.hpp"
#include "platform/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace folioark::core::users {

// A stored row that fits replaces the struct as a whole; these initializers are what remains when
// the row is missing or unfit.
struct PerBookSetting {
    std::string pdf = "Individual";
    std::string epub = "Individual";
    std::string cbx = "Individual";
    std::string new_pdf = "Individual";

    static constexpr auto json_record() {
        using S = PerBookSetting;
        // The strings are the JSON names and the pointers the C++ side: renaming new_pdf leaves
        // the JSON alone, while changing "newPdf" changes it.
        return json::record("PerBookSetting", json::required("pdf", &S::pdf), json::required("epub", &S::epub),
                            json::required("cbx", &S::cbx), json::required("newPdf", &S::new_pdf));
    }
};

// Shared by the three sidebar lists, which therefore start out alike: by id, ascending. The
// direction is in lower case here, while GlobalPreferences starts with "ASC".
struct SidebarSortOption {
    std::string field = "id";
    std::string order = "asc";

    static constexpr auto json_record() {
        using S = SidebarSortOption;
        return json::record("SidebarSortOption", json::required("field", &S::field), json::required("order", &S::order));
    }
};

// Both texts start empty, as a criterion is used only as an element of a sort_criteria list and
// has no built-in default. The type itself does not restrict the values.
struct SortCriterion {
    std::string field;
    std::string direction;

    static constexpr auto json_record() {
        using S = SortCriterion;
        return json::record("SortCriterion", json::required("field", &S::field),
                            json::required("direction", &S::direction));
    }
};

// The base view settings; every member but sort_criteria always holds a value. That list is
// separate from sort_key and sort_dir, so setting one does not change the other.
struct GlobalPreferences {
    std::string sort_key = "title";
    std::string sort_dir = "ASC";
    std::optional<std::vector<SortCriterion>> sort_criteria;
    std::string view = "GRID";
    float cover_size = 1.0f;
    bool series_collapsed = false;
    bool overlay_book_type = true;

    static constexpr auto json_record() {
        using S = GlobalPreferences;
        return json::record("GlobalPreferences", json::required("sortKey", &S::sort_key),
                            json::required("sortDir", &S::sort_dir),
                            json::optional("sortCriteria", &S::sort_criteria).omit_when_empty(),
                            json::required("view", &S::view), json::required("coverSize", &S::cover_size),
                            json::required("seriesCollapsed", &S::series_collapsed),
                            json::required("overlayBookType", &S::overlay_book_type));
    }
};

// An override lists only what it changes; "coverSize" comes last here, unlike the global one.
struct OverrideDetails {
    // Each member is optional so that "not overridden" can be told from a real value: an empty
    // series_collapsed says nothing, while false is an explicit choice even if the global setting
    // is true.
    std::optional<std::string> sort_key;
    std::optional<std::string> sort_dir;
    std::optional<std::vector<SortCriterion>> sort_criteria;
    std::optional<std::string> view;
    std::optional<bool> series_collapsed;
    std::optional<bool> overlay_book_type;
    std::optional<float> cover_size;

    static constexpr auto json_record() {
        using S = OverrideDetails;
        return json::record("OverrideDetails", json::defaulted("sortKey", &S::sort_key).omit_when_empty(),
                            json::defaulted("sortDir", &S::sort_dir).omit_when_empty(),
                            json::defaulted("sortCriteria", &S::sort_criteria).omit_when_empty(),
                            json::defaulted("view", &S::view).omit_when_empty(),
                            json::defaulted("seriesCollapsed", &S::series_collapsed).omit_when_empty(),
                            json::defaulted("overlayBookType", &S::overlay_book_type).omit_when_empty(),
                            json::defaulted("coverSize", &S::cover_size).omit_when_empty());
    }
};

struct OverridePreference {
    std::string entity_type;
    std::int64_t entity_id = 0;
    // Held by value, so an override always carries a details object, though every member in it may
    // be empty.
    OverrideDetails preferences;

    static constexpr auto json_record() {
        using S = OverridePreference;
        return json::record("OverridePreference", json::required("entityType", &S::entity_type),
                            json::required("entityId", &S::entity_id), json::required("preferences", &S::preferences));
    }
};

// The overrides are kept beside the global settings and are not merged into them here, so changing
// global leaves the overrides as they were.
struct EntityViewPreferences {
    GlobalPreferences global;
    std::optional<std::vector<OverridePreference>> overrides;

    static constexpr auto json_record() {
        using S = EntityViewPreferences;
        return json::record("EntityViewPreferences", json::required("global", &S::global),
                            json::optional("overrides", &S::overrides).omit_when_empty());
    }
};

struct TableColumnPreference {
    std::string field;
    // Empty differs from false here, and from 0 in order: the column is listed without stating its
    // visibility or its position.
    std::optional<bool> visible;
    std::optional<std::int32_t> order;

    static constexpr auto json_record() {
        using S = TableColumnPreference;
        return json::record("TableColumnPreference", json::required("field", &S::field),
                            json::defaulted("visible", &S::visible).omit_when_empty(),
                            json::defaulted("order", &S::order).omit_when_empty());
    }
};

struct ScrollerConfig {
    std::string id;
    std::string type;
    std::string title;
    bool enabled = false;
    // A plain number next to the list: nothing here sorts the scrollers vector by it, so a
    // scroller's place in the vector and its order can differ.
    std::int32_t order = 0;
    std::optional<std::int32_t> max_items;
    std::optional<std::int64_t> magic_shelf_id;
    std::optional<std::string> sort_field;
    std::optional<std::string> sort_direction;

    static constexpr auto json_record() {
        using S = ScrollerConfig;
        return json::record("ScrollerConfig", json::required("id", &S::id), json::required("type", &S::type),
                            json::required("title", &S::title), json::required("enabled", &S::enabled),
                            json::required("order", &S::order),
                            json::defaulted("maxItems", &S::max_items).omit_when_empty(),
                            json::defaulted("magicShelfId", &S::magic_shelf_id).omit_when_empty(),
                            json::defaulted("sortField", &S::sort_field).omit_when_empty(),
                            json::defaulted("sortDirection", &S::sort_direction).omit_when_empty());
    }
};

struct DashboardConfig {
    // An empty vector is a dashboard without scrollers. UserSettings wraps this struct in an
    // optional, so that state stays distinct from having no stored dashboard at all.
    std::vector<ScrollerConfig> scrollers;

    static constexpr auto json_record() {
        using S = DashboardConfig;
        return json::record("DashboardConfig", json::required("scrollers", &S::scrollers));
    }
};

// The built-in reader defaults a user without a fitting stored value gets.
PdfReaderSetting default_pdf_reader_setting();
NewPdfReaderSetting default_new_pdf_reader_setting();
EpubReaderSetting default_epub_reader_setting();
EbookReaderSetting default_ebook_reader_setting();
CbxReaderSetting default_cbx_reader_setting();

// Default construction must yield a complete document, because from_settings_map leaves most
// fields alone when their row is missing. A new setting needs a member with its default here, a
// read line in from_settings_map and an entry in json_record().
struct UserSettings {
    PerBookSetting per_book_setting;
    // The reader defaults come from functions that run for every new UserSettings, even when a
    // stored value replaces the result right afterwards.
    PdfReaderSetting pdf_reader_setting = default_pdf_reader_setting();
    NewPdfReaderSetting new_pdf_reader_setting = default_new_pdf_reader_setting();
    EpubReaderSetting epub_reader_setting = default_epub_reader_setting();
    EbookReaderSetting ebook_reader_setting = default_ebook_reader_setting();
    CbxReaderSetting cbx_reader_setting = default_cbx_reader_setting();
    SidebarSortOption sidebar_library_sorting;
    SidebarSortOption sidebar_shelf_sorting;
    SidebarSortOption sidebar_magic_shelf_sorting;
    EntityViewPreferences entity_view_preferences;
    // Stays empty when the row is missing and is set to empty when the text does not fit; there is
    // no built-in list to fall back on.
    std::optional<std::vector<TableColumnPreference>> table_column_preference;
    std::optional<DashboardConfig> dashboard_config;
    std::string filter_mode = "and";
    std::string filter_sorting_mode = "count";
    std::string metadata_center_view_mode = "route";
    // For the three flags a missing row also ends as false, since read_flag assigns in every case.
    // Changing an initializer to true would therefore not change what from_settings_map returns.
    bool ko_reader_enabled = false;
    bool enable_series_view = false;
    bool auto_save_metadata = false;
    std::optional<std::vector<std::string>> visible_filters;
    std::optional<std::vector<std::string>> visible_sort_fields;
    std::optional<std::int64_t> default_upload_library_id;
    std::optional<std::int64_t> default_upload_path_id;

    // Never fails: each key is read on its own and falls back silently.
    static UserSettings from_settings_map(const std::unordered_map<std::string, std::string>& settings);

    // Written only; the server never reads the document back.
    static constexpr auto json_record() {
        using S = UserSettings;
        using namespace json;
        // The two upload ids at the end have no omit_when_empty(), unlike the four optional
        // members listed before them, so an unset id is not marked for leaving out.
        return record("UserSettings", required("perBookSetting", &S::per_book_setting),
                      required("pdfReaderSetting", &S::pdf_reader_setting),
                      required("newPdfReaderSetting", &S::new_pdf_reader_setting),
                      required("epubReaderSetting", &S::epub_reader_setting),
                      required("ebookReaderSetting", &S::ebook_reader_setting),
                      required("cbxReaderSetting", &S::cbx_reader_setting),
                      required("sidebarLibrarySorting", &S::sidebar_library_sorting),
                      required("sidebarShelfSorting", &S::sidebar_shelf_sorting),
                      required("sidebarMagicShelfSorting", &S::sidebar_magic_shelf_sorting),
                      required("entityViewPreferences", &S::entity_view_preferences),
                      optional("tableColumnPreference", &S::table_column_preference).omit_when_empty(),
                      optional("dashboardConfig", &S::dashboard_config).omit_when_empty(),
                      required("filterMode", &S::filter_mode), required("filterSortingMode", &S::filter_sorting_mode),
                      required("metadataCenterViewMode", &S::metadata_center_view_mode),
                      required("koReaderEnabled", &S::ko_reader_enabled),
                      required("enableSeriesView", &S::enable_series_view),
                      required("autoSaveMetadata", &S::auto_save_metadata),
                      optional("visibleFilters", &S::visible_filters).omit_when_empty(),
                      optional("visibleSortFields", &S::visible_sort_fields).omit_when_empty(),
                      optional("defaultUploadLibraryId", &S::default_upload_library_id),
                      optional("defaultUploadPathId", &S::default_upload_path_id));
    }
};

}  // namespace folioark::core::users
