#pragma once
// The items of the paged answers (json::PagedResponse<T>) of the series and author pages.

#include "platform/json/paged.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::api {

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

// GET /api/v1/authors/page.
struct AuthorPageEntryDto {
    std::int64_t id = 0;
    std::optional<std::string> name;
    std::optional<std::string> sort_name;
    std::optional<std::string> asin;
    bool has_photo = false;
    std::int64_t book_count = 0;
    std::int64_t read_count = 0;
    std::int64_t reading_count = 0;
    std::int64_t series_count = 0;
    std::vector<std::int64_t> library_ids;
    std::vector<std::string> categories;
    std::string read_status;
    std::int64_t reading_progress = 0;
    std::optional<std::string> latest_added_on;
    std::optional<std::string> last_read_time;
    std::optional<double> avg_personal_rating;

    static constexpr auto json_record() {
        using S = AuthorPageEntryDto;
        using namespace json;
        return record("AuthorPageEntryDto", required("id", &S::id), optional("name", &S::name),
                      optional("sortName", &S::sort_name), optional("asin", &S::asin),
                      required("hasPhoto", &S::has_photo), required("bookCount", &S::book_count),
                      required("readCount", &S::read_count), required("readingCount", &S::reading_count),
                      required("seriesCount", &S::series_count), required("libraryIds", &S::library_ids),
                      required("categories", &S::categories), required("readStatus", &S::read_status),
                      required("readingProgress", &S::reading_progress),
                      optional("latestAddedOn", &S::latest_added_on), optional("lastReadTime", &S::last_read_time),
                      optional("avgPersonalRating", &S::avg_personal_rating));
    }
};

}  // namespace folioark::api
