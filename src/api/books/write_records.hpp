#pragma once
// The request bodies of the books write routes: shelf assignment, physical books, read
// status, ISBN check, duplicate detection and personal ratings. Each is read by the JSON body
// extractor before its handler runs (an object with exact keys, or the array of its members
// in declaration order).

#include "service/books/physical_book.hpp"
#include "platform/json/lenient.hpp"
#include "platform/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::api::books {

// POST /api/v1/books/shelves.
struct ShelvesAssignmentRequest {
    std::vector<std::int64_t> book_ids;
    std::vector<std::int64_t> shelves_to_assign;
    std::vector<std::int64_t> shelves_to_unassign;

    static constexpr auto json_record() {
        using S = ShelvesAssignmentRequest;
        return json::record("ShelvesAssignmentRequest", json::required("bookIds", &S::book_ids),
                            json::defaulted("shelvesToAssign", &S::shelves_to_assign),
                            json::defaulted("shelvesToUnassign", &S::shelves_to_unassign));
    }
};

// POST /api/v1/books/physical, as sent.
struct CreatePhysicalBookWire {
    std::int64_t library_id = 0;
    std::optional<std::string> title;
    std::optional<std::string> isbn;
    std::optional<std::vector<std::string>> authors;
    std::optional<std::string> description;
    std::optional<std::string> publisher;
    std::optional<std::string> published_date;
    std::optional<std::string> language;
    std::optional<std::int32_t> page_count;
    std::optional<std::vector<std::string>> categories;
    std::optional<std::string> thumbnail_url;

    static constexpr auto json_record() {
        using S = CreatePhysicalBookWire;
        using namespace json;
        // Every value past the library id may be left off the end of the array form; the page
        // count is read leniently (312, 312.9 and "312" are all 312; "" is none).
        return record("CreatePhysicalBookWire", required("libraryId", &S::library_id), defaulted("title", &S::title),
                      defaulted("isbn", &S::isbn), defaulted("authors", &S::authors),
                      defaulted("description", &S::description), defaulted("publisher", &S::publisher),
                      defaulted("publishedDate", &S::published_date), defaulted("language", &S::language),
                      defaulted("pageCount", &S::page_count, lenient_i32), defaulted("categories", &S::categories),
                      defaulted("thumbnailUrl", &S::thumbnail_url));
    }
};

// The physical book the handler creates: the wire record with the ISBN trimmed (absent when
// blank) and a title that is never blank.
using CreatePhysicalBookRequest = service::books::NewPhysicalBook;

// Never fails: the title is the wire title when it is not blank (kept as sent, spaces and
// all), else the trimmed ISBN, else "Untitled".
CreatePhysicalBookRequest physical_book_from_wire(CreatePhysicalBookWire wire);

// POST /api/v1/books/status. `status` is checked by the handler against the read-status texts.
struct ReadStatusUpdateRequest {
    std::vector<std::int64_t> book_ids;
    std::string status;

    static constexpr auto json_record() {
        using S = ReadStatusUpdateRequest;
        return json::record("ReadStatusUpdateRequest", json::required("bookIds", &S::book_ids),
                            json::required("status", &S::status));
    }
};

// POST /api/v1/books/isbn-check.
struct IsbnCheckRequest {
    std::vector<std::string> isbns;
    std::optional<std::int64_t> library_id;

    static constexpr auto json_record() {
        using S = IsbnCheckRequest;
        return json::record("IsbnCheckRequest", json::required("isbns", &S::isbns),
                            json::defaulted("libraryId", &S::library_id));
    }
};

// POST /api/v1/books/duplicates. Only the ISBN rule groups books; the other switches are read
// so that the web client's presets are accepted, and select nothing.
struct DuplicateDetectionRequest {
    std::optional<std::int64_t> library_id;
    bool match_by_isbn = false;
    bool match_by_external_id = false;
    bool match_by_title_author = false;
    bool match_by_directory = false;
    bool match_by_filename = false;

    static constexpr auto json_record() {
        using S = DuplicateDetectionRequest;
        using namespace json;
        return record("DuplicateDetectionRequest", defaulted("libraryId", &S::library_id),
                      defaulted("matchByIsbn", &S::match_by_isbn), defaulted("matchByExternalId", &S::match_by_external_id),
                      defaulted("matchByTitleAuthor", &S::match_by_title_author),
                      defaulted("matchByDirectory", &S::match_by_directory),
                      defaulted("matchByFilename", &S::match_by_filename));
    }
};

// PUT /api/v1/books/personal-rating. Every 32-bit rating is stored as sent.
struct PersonalRatingUpdateRequest {
    std::vector<std::int64_t> book_ids;
    std::int32_t rating = 0;

    static constexpr auto json_record() {
        using S = PersonalRatingUpdateRequest;
        return json::record("PersonalRatingUpdateRequest", json::required("bookIds", &S::book_ids).alias("ids"),
                            json::required("rating", &S::rating));
    }
};

// The reader's position in one file of the book.
struct FileProgressInput {
    std::int64_t book_file_id = 0;
    std::optional<std::string> position_data;
    std::optional<std::string> position_href;
    double progress_percent = 0;

    static constexpr auto json_record() {
        using S = FileProgressInput;
        using namespace json;
        return record("FileProgressInput", required("bookFileId", &S::book_file_id),
                      optional("positionData", &S::position_data), optional("positionHref", &S::position_href),
                      required("progressPercent", &S::progress_percent));
    }
};

// POST /api/v1/books/progress. `date_finished`: absent keeps the stored date, null clears it.
struct ReadProgressRequest {
    std::int64_t book_id = 0;
    std::optional<FileProgressInput> file_progress;
    std::optional<std::optional<std::string>> date_finished;

    static constexpr auto json_record() {
        using S = ReadProgressRequest;
        using namespace json;
        return record("ReadProgressRequest", required("bookId", &S::book_id),
                      defaulted("fileProgress", &S::file_progress),
                      defaulted("dateFinished", &S::date_finished, json::NullableTextCodec{}));
    }
};

}  // namespace folioark::api::books
