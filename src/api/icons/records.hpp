#pragma once
// The icon library's bodies and answers.

#include "platform/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::api::icons {

inline constexpr std::size_t max_icon_bytes = 1024 * 1024;
inline constexpr std::size_t max_icon_name_bytes = 255;

// POST /api/v1/icons, and each entry of a batch.
struct SvgIconCreateRequest {
    std::string svg_name;
    std::string svg_data;

    static constexpr auto json_record() {
        using S = SvgIconCreateRequest;
        using namespace json;
        // An icon a little over its bound is refused by itself ("SVG data too large"), so that
        // it fails alone in a batch; one twice the bound does not read at all.
        return record("SvgIconCreateRequest", required("svgName", &S::svg_name),
                      required("svgData", &S::svg_data).max_text(2 * max_icon_bytes));
    }
};

// POST /api/v1/icons/batch.
struct SvgIconBatchRequest {
    std::vector<SvgIconCreateRequest> icons;

    static constexpr auto json_record() {
        using S = SvgIconBatchRequest;
        using namespace json;
        return record("SvgIconBatchRequest", required("icons", &S::icons));
    }
};

struct SvgIconBatchResult {
    std::string icon_name;
    bool success = false;
    std::optional<std::string> error_message;

    static constexpr auto json_record() {
        using S = SvgIconBatchResult;
        using namespace json;
        return record("SvgIconBatchResult", required("iconName", &S::icon_name), required("success", &S::success),
                      optional("errorMessage", &S::error_message).omit_when_empty());
    }
};

struct SvgIconBatchResponse {
    std::int64_t total_requested = 0;
    std::int64_t success_count = 0;
    std::int64_t failure_count = 0;
    std::vector<SvgIconBatchResult> results;

    static constexpr auto json_record() {
        using S = SvgIconBatchResponse;
        using namespace json;
        return record("SvgIconBatchResponse", required("totalRequested", &S::total_requested),
                      required("successCount", &S::success_count), required("failureCount", &S::failure_count),
                      required("results", &S::results));
    }
};

struct IconListQuery {
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> size;

    static constexpr auto json_record() {
        using S = IconListQuery;
        using namespace json;
        return record("IconListQuery", optional("page", &S::page), optional("size", &S::size));
    }
};

// The icon list's page counters, in an order of their own.
struct IconPageInfo {
    std::int64_t number = 0;
    std::int64_t size = 0;
    std::int64_t total_elements = 0;
    std::int64_t total_pages = 0;

    static constexpr auto json_record() {
        using S = IconPageInfo;
        using namespace json;
        return record("IconPageInfo", required("number", &S::number), required("size", &S::size),
                      required("totalElements", &S::total_elements), required("totalPages", &S::total_pages));
    }
};

struct IconPage {
    std::vector<std::string> content;
    IconPageInfo page;

    static constexpr auto json_record() {
        using S = IconPage;
        using namespace json;
        return record("IconPage", required("content", &S::content), required("page", &S::page));
    }
};

}  // namespace folioark::api::icons
