#pragma once
// The paged answer: one page of items with the counters over all pages.

#include "platform/json/record.hpp"

#include <cstdint>
#include <vector>

namespace folioark::json {

struct PageInfo {
    std::int64_t total_elements = 0;
    std::int64_t total_pages = 0;
    std::int64_t number = 0;
    std::int64_t size = 0;

    static constexpr auto json_record() {
        using S = PageInfo;
        return record("PageInfo", required("totalElements", &S::total_elements),
                      required("totalPages", &S::total_pages), required("number", &S::number),
                      required("size", &S::size));
    }
};

template <class T>
struct PagedResponse {
    std::vector<T> content;
    PageInfo page;

    static constexpr auto json_record() {
        using S = PagedResponse;
        return record("PagedResponse", required("content", &S::content), required("page", &S::page));
    }
};

// The number of elements divided by the page size, rounded up; 0 when the size is below 1.
constexpr std::int64_t total_pages(std::int64_t total_elements, std::int64_t size) {
    if (size < 1 || total_elements <= 0) return 0;
    return total_elements / size + (total_elements % size != 0 ? 1 : 0);
}

template <class T>
PagedResponse<T> make_paged(std::vector<T> items, std::int64_t total_elements, std::int64_t number,
                            std::int64_t size) {
    return PagedResponse<T>{std::move(items), PageInfo{total_elements, total_pages(total_elements, size), number, size}};
}

}  // namespace folioark::json
