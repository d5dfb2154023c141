#pragma once
// The series listing's record: one series among the books a request matches.

#include "platform/json/paged.hpp"
#include "platform/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::api::series {

// GET /api/v1/series.
struct SeriesSummaryDto {
    std::string series_name;
    std::int64_t book_count = 0;
    std::int64_t read_count = 0;
    std::vector<std::string> statuses;
    std::optional<std::string> last_read_time;
    std::optional<std::string> added_on;
    std::vector<std::string> authors;
    std::vector<std::string> categories;
    std::vector<std::int64_t> cover_book_ids;

    static constexpr auto json_record() {
        using S = SeriesSummaryDto;
        using namespace json;
        return record("SeriesSummaryDto", required("seriesName", &S::series_name),
                      required("bookCount", &S::book_count), required("readCount", &S::read_count),
                      required("statuses", &S::statuses), optional("lastReadTime", &S::last_read_time),
                      optional("addedOn", &S::added_on), required("authors", &S::authors),
                      required("categories", &S::categories), required("coverBookIds", &S::cover_book_ids));
    }
};

using SeriesPage = json::PagedResponse<SeriesSummaryDto>;

}  // namespace folioark::api::series
