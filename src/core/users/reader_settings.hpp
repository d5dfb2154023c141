/*
 * Describes five reader settings as plain structs, each with a json_record that ties JSON keys to
 * members and a from_json that reads a text through json::read_json. The member types and the
 * marks in the record (required, optional, defaulted) decide which texts are accepted; nothing
 * here looks at the values themselves. The structs share no state and do not depend on each other,
 * so a change to one record leaves the other readers as they were.
 */
#pragma once
// A user's default reader settings, kept as JSON text in the user-settings store under the
// keys "pdfReaderSetting", "newPdfReaderSetting", "epubReaderSetting", "ebookReaderSetting"
// and "cbxReaderSetting". Each reader accepts exactly the texts the web client writes; a
// text that does not read is replaced by the caller's default, so no value is checked here.
// Optional keys without a value are left out when a setting is written back.

#include "platform/json/read.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::core::users {

// The modes are kept as plain strings and not as enums, so a value unknown to the server is still
// read and kept.
struct PdfReaderSetting {
    std::string page_spread;
    std::string page_zoom;
    std::optional<std::string> scroll_mode;  // may be left off the end of the array form

    static PdfReaderSetting from_json(std::string_view text);
    // The quoted keys are part of the stored format: a member can be renamed freely, but a renamed
    // key would no longer match texts already stored.
    static constexpr auto json_record() {
        using S = PdfReaderSetting;
        // scrollMode stands last, so an array form without it leaves the places of the other two
        // unchanged. A new field put before them would shift those places.
        return json::record("PdfReaderSetting", json::required("pageSpread", &S::page_spread),
                            json::required("pageZoom", &S::page_zoom), json::defaulted("scrollMode", &S::scroll_mode).omit_when_empty());
    }
};

// Each field is required, so a text lacking one of the five keys is refused as a whole and not
// filled in part.
struct NewPdfReaderSetting {
    std::string page_view_mode;
    std::string page_spread;
    std::string fit_mode;
    std::string scroll_mode;
    std::string background_color;

    static NewPdfReaderSetting from_json(std::string_view text);
    static constexpr auto json_record() {
        using S = NewPdfReaderSetting;
        return json::record("NewPdfReaderSetting", json::required("pageViewMode", &S::page_view_mode),
                            json::required("pageSpread", &S::page_spread), json::required("fitMode", &S::fit_mode),
                            json::required("scrollMode", &S::scroll_mode),
                            json::required("backgroundColor", &S::background_color));
    }
};

struct EpubReaderSetting {
    std::string theme;
    std::optional<std::string> font;
    // The zero is just the value before reading: fontSize is required, so a text without it does
    // not read.
    std::int32_t font_size = 0;
    // An empty optional keeps "not set" apart from a chosen 0, which a plain float could not do.
    std::optional<float> letter_spacing;
    std::optional<float> line_height;
    std::string flow;
    std::string spread;

    static EpubReaderSetting from_json(std::string_view text);
    static constexpr auto json_record() {
        using S = EpubReaderSetting;
        // The three optional fields stand between required ones, and each is marked to be left out
        // when empty. A theme, fontSize, flow and spread are enough for a setting to read.
        return json::record("EpubReaderSetting", json::required("theme", &S::theme), json::optional("font", &S::font).omit_when_empty(),
                            json::required("fontSize", &S::font_size),
                            json::optional("letterSpacing", &S::letter_spacing).omit_when_empty(),
                            json::optional("lineHeight", &S::line_height).omit_when_empty(), json::required("flow", &S::flow),
                            json::required("spread", &S::spread));
    }
};

// Unlike EpubReaderSetting, the line height here is a plain float under a required key, so it has
// no "not set" state. The numbers carry no range check: zero or a negative value is kept as read.
struct EbookReaderSetting {
    std::optional<std::string> font_family;
    std::int32_t font_size = 0;
    float gap = 0;
    bool hyphenate = false;
    bool is_dark = false;
    bool justify = false;
    float line_height = 0;
    std::int32_t max_block_size = 0;
    std::int32_t max_column_count = 0;
    std::int32_t max_inline_size = 0;
    std::string theme;
    std::string flow;

    static EbookReaderSetting from_json(std::string_view text);
    static constexpr auto json_record() {
        using S = EbookReaderSetting;
        // fontFamily is the one field that may be missing. It carries no omit_when_empty mark,
        // unlike the optional fields of the other records.
        return json::record(
            "EbookReaderSetting", json::optional("fontFamily", &S::font_family),
            json::required("fontSize", &S::font_size), json::required("gap", &S::gap),
            json::required("hyphenate", &S::hyphenate), json::required("isDark", &S::is_dark),
            json::required("justify", &S::justify), json::required("lineHeight", &S::line_height),
            json::required("maxBlockSize", &S::max_block_size), json::required("maxColumnCount", &S::max_column_count),
            json::required("maxInlineSize", &S::max_inline_size), json::required("theme", &S::theme),
            json::required("flow", &S::flow));
    }
};

// Holds the five fields of NewPdfReaderSetting under the same keys, and two more that may be
// missing.
struct CbxReaderSetting {
    std::string page_view_mode;
    std::string page_spread;
    std::string fit_mode;
    std::string scroll_mode;
    std::string background_color;
    std::optional<std::string> reading_direction;   // may be left off the end of the array form
    std::optional<std::string> slideshow_interval;  // a text; a JSON number is refused

    static CbxReaderSetting from_json(std::string_view text);
    static constexpr auto json_record() {
        using S = CbxReaderSetting;
        // The two defaulted fields come last, in this order. Any further field that may be left
        // off the end belongs after them, so that the earlier places stay the same.
        return json::record("CbxReaderSetting", json::required("pageViewMode", &S::page_view_mode),
                            json::required("pageSpread", &S::page_spread), json::required("fitMode", &S::fit_mode),
                            json::required("scrollMode", &S::scroll_mode),
                            json::required("backgroundColor", &S::background_color),
                            json::defaulted("readingDirection", &S::reading_direction).omit_when_empty(),
                            json::defaulted("slideshowInterval", &S::slideshow_interval).omit_when_empty());
    }
};

// Each throws json::ReadError naming the problem.
inline PdfReaderSetting PdfReaderSetting::from_json(std::string_view text) { return json::read_json<PdfReaderSetting>(text); }
// These definitions stand in a header, so inline is needed to let several source files include it
// without a duplicate definition at link time.
inline NewPdfReaderSetting NewPdfReaderSetting::from_json(std::string_view text) { return json::read_json<NewPdfReaderSetting>(text); }
inline EpubReaderSetting EpubReaderSetting::from_json(std::string_view text) { return json::read_json<EpubReaderSetting>(text); }
inline EbookReaderSetting EbookReaderSetting::from_json(std::string_view text) { return json::read_json<EbookReaderSetting>(text); }
inline CbxReaderSetting CbxReaderSetting::from_json(std::string_view text) { return json::read_json<CbxReaderSetting>(text); }

}  // namespace folioark::core::users
