#pragma once
// A reader font as the custom fonts routes answer it.

#include "core/repository/custom_font.hpp"
#include "platform/json/record.hpp"

#include <cstdint>
#include <string>

namespace folioark::api::custom_fonts {

// The row without its stored file name.
struct CustomFontDto {
    std::int64_t id = 0;
    std::string font_name;
    std::string original_file_name;
    std::string format;
    std::int64_t file_size = 0;
    std::string uploaded_at;

    static constexpr auto json_record() {
        using S = CustomFontDto;
        using namespace json;
        return record("CustomFontDto", required("id", &S::id), required("fontName", &S::font_name),
                      required("originalFileName", &S::original_file_name), required("format", &S::format),
                      required("fileSize", &S::file_size), required("uploadedAt", &S::uploaded_at));
    }
};

CustomFontDto custom_font_dto(core::repository::CustomFontRow row);

}  // namespace folioark::api::custom_fonts
