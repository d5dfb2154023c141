/*
 * Builds a UserSettings object from the raw key/text map, starting from a fully defaulted object
 * and overwriting one field per known key. from_settings_map picks a small reader for each field
 * by its kind: JSON, plain text, flag or id. Each reader looks its key up through find and decides
 * for itself what a missing or unfit row means. The default functions supply the reader settings
 * the new object starts with.
 */
#include "core/users/user_settings.hpp"

#include "platform/json/read.hpp"
#include "platform/text/unicode.hpp"

#include <charconv>

namespace folioark::core::users {

namespace {

using SettingsMap = std::unordered_map<std::string, std::string>;

// Null means no row, which differs from a row holding empty text. The pointer aims into the map,
// so it must not be kept once the map changes.
const std::string* find(const SettingsMap& settings, std::string_view key) {
    const auto it = settings.find(std::string(key));
    return it == settings.end() ? nullptr : &it->second;
}

// A JSON key: the stored text read as the key's form, or the fallback when it does not fit.
template <class T>
void read_document(const SettingsMap& settings, std::string_view key, T& out) {
    const std::string* text = find(settings, key);
    if (!text) return;
    // When the text does not fit, out is not touched, so the default already in it survives.
    if (auto value = json::try_read_json<T>(*text)) out = std::move(*value);
}

// Keys that are left out without a value.
template <class T>
void read_document(const SettingsMap& settings, std::string_view key, std::optional<T>& out) {
    // Overload resolution prefers this more specialized form for optional fields. Unfit text
    // clears the field here instead of keeping what it held.
    const std::string* text = find(settings, key);
    if (!text) return;
    out = json::try_read_json<T>(*text);
}

void read_text(const SettingsMap& settings, std::string_view key, std::string& out) {
    if (const std::string* text = find(settings, key)) out = *text;
}

void read_flag(const SettingsMap& settings, std::string_view key, bool& out) {
    const std::string* text = find(settings, key);
    // Only the exact text counts: "TRUE" gives false, and so does a missing row, whatever out held
    // before.
    out = text && *text == "true";
}

// Decimal, optional sign, white space trimmed; anything else (a fraction, an exponent, a value
// out of the 64-bit range) counts as unset.
std::optional<std::int64_t> parse_id(std::string_view text) {
    text = text::trim(text);
    // from_chars takes a minus but no plus, so the plus is removed by hand; without the check that
    // follows, "+-5" would then pass as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Parsing must use up the whole text: "12.5" stops at the dot and is refused, while " +42 "
    // gives 42.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

void read_id(const SettingsMap& settings, std::string_view key, std::optional<std::int64_t>& out) {
    if (const std::string* text = find(settings, key)) out = parse_id(*text);
}

}  // namespace

// In these default functions the values are matched to members by position, so two swapped strings
// would still compile. The spelling differs between readers: "odd" here, "ODD" in the next one.
PdfReaderSetting default_pdf_reader_setting() { return {"odd", "page-fit", std::nullopt}; }

NewPdfReaderSetting default_new_pdf_reader_setting() {
    return {"SINGLE_PAGE", "ODD", "FIT_HEIGHT", "PAGINATED", "WHITE"};
}

EpubReaderSetting default_epub_reader_setting() {
    return {"white", std::nullopt, 100, std::nullopt, std::nullopt, "paginated", "double"};
}

EbookReaderSetting default_ebook_reader_setting() {
    return {"serif", 16, 0.05f, false, false, false, 1.5f, 1440, 2, 720, "gray", "paginated"};
}

CbxReaderSetting default_cbx_reader_setting() {
    return {"SINGLE_PAGE", "ODD", "FIT_HEIGHT", "PAGINATED", "GRAY", std::nullopt, std::nullopt};
}

UserSettings UserSettings::from_settings_map(const SettingsMap& settings) {
    UserSettings doc;
    read_document(settings, "perBookSetting", doc.per_book_setting);
    read_document(settings, "pdfReaderSetting", doc.pdf_reader_setting);
    read_document(settings, "newPdfReaderSetting", doc.new_pdf_reader_setting);
    read_document(settings, "epubReaderSetting", doc.epub_reader_setting);
    read_document(settings, "ebookReaderSetting", doc.ebook_reader_setting);
    read_document(settings, "cbxReaderSetting", doc.cbx_reader_setting);
    read_document(settings, "sidebarLibrarySorting", doc.sidebar_library_sorting);
    read_document(settings, "sidebarShelfSorting", doc.sidebar_shelf_sorting);
    read_document(settings, "sidebarMagicShelfSorting", doc.sidebar_magic_shelf_sorting);
    read_document(settings, "entityViewPreferences", doc.entity_view_preferences);
    read_document(settings, "tableColumnPreference", doc.table_column_preference);
    read_document(settings, "dashboardConfig", doc.dashboard_config);
    read_text(settings, "filterMode", doc.filter_mode);
    read_text(settings, "filterSortingMode", doc.filter_sorting_mode);
    read_text(settings, "metadataCenterViewMode", doc.metadata_center_view_mode);
    read_flag(settings, "koReaderEnabled", doc.ko_reader_enabled);
    read_flag(settings, "enableSeriesView", doc.enable_series_view);
    read_flag(settings, "autoSaveMetadata", doc.auto_save_metadata);
    read_document(settings, "visibleFilters", doc.visible_filters);
    read_document(settings, "visibleSortFields", doc.visible_sort_fields);
    read_id(settings, "defaultUploadLibraryId", doc.default_upload_library_id);
    read_id(settings, "defaultUploadPathId", doc.default_upload_path_id);
    return doc;
}

}  // namespace folioark::core::users
