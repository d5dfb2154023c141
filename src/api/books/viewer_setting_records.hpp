#pragma once
// The per-book viewer settings a reader sends for the PDF, new PDF and comic viewers. Every key
// is optional text; these differ in name from the per-user reader defaults of the settings
// document ("zoom" and "spread" here; "viewMode" for the new PDF viewer).

#include "platform/json/record.hpp"

#include <optional>
#include <string>

namespace folioark::api::books {

struct PdfSettingsDto {
    std::optional<std::string> zoom;
    std::optional<std::string> spread;

    static constexpr auto json_record() {
        using S = PdfSettingsDto;
        return json::record("PdfSettingsDto", json::defaulted("zoom", &S::zoom), json::defaulted("spread", &S::spread));
    }
};

struct NewPdfSettingsDto {
    std::optional<std::string> zoom;
    std::optional<std::string> spread;
    std::optional<std::string> fit_mode;
    std::optional<std::string> scroll_mode;
    std::optional<std::string> background_color;
    std::optional<std::string> view_mode;

    static constexpr auto json_record() {
        using S = NewPdfSettingsDto;
        using json::defaulted;
        return json::record("NewPdfSettingsDto", defaulted("zoom", &S::zoom), defaulted("spread", &S::spread),
                            defaulted("fitMode", &S::fit_mode), defaulted("scrollMode", &S::scroll_mode),
                            defaulted("backgroundColor", &S::background_color), defaulted("viewMode", &S::view_mode));
    }
};

// "viewMode" is read as another name of "pageViewMode"; answers always use "pageViewMode".
struct CbxSettingsDto {
    std::optional<std::string> fit_mode;
    std::optional<std::string> page_spread;
    std::optional<std::string> scroll_mode;
    std::optional<std::string> background_color;
    std::optional<std::string> page_view_mode;
    std::optional<std::string> reading_direction;

    static constexpr auto json_record() {
        using S = CbxSettingsDto;
        using json::defaulted;
        return json::record("CbxSettingsDto", defaulted("fitMode", &S::fit_mode),
                            defaulted("pageSpread", &S::page_spread), defaulted("scrollMode", &S::scroll_mode),
                            defaulted("backgroundColor", &S::background_color),
                            defaulted("pageViewMode", &S::page_view_mode).alias("viewMode"),
                            defaulted("readingDirection", &S::reading_direction));
    }
};

}  // namespace folioark::api::books
