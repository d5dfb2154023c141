#pragma once
// The content routes' records: the query of the content endpoint, the file listing's query
// and entries, and the bodies of attaching and detaching files.

#include "api/books/records.hpp"
#include "platform/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::api::content {

struct ContentQuery {
    std::optional<std::string> book_type;

    static constexpr auto json_record() {
        return json::record("ContentQuery", json::optional("bookType", &ContentQuery::book_type));
    }
};

struct BookFilesQuery {
    std::optional<bool> is_book;

    static constexpr auto json_record() {
        return json::record("BookFilesQuery", json::optional("isBook", &BookFilesQuery::is_book));
    }
};

// One file of a book; the keys are in alphabetical order.
struct BookFileEntry {
    std::int64_t book_id = 0;
    std::string book_type;
    std::string file_name;
    std::optional<std::int64_t> file_size;
    std::string file_sub_path;
    std::int64_t id = 0;
    bool is_book = false;

    static constexpr auto json_record() {
        using S = BookFileEntry;
        using namespace json;
        return record("BookFileEntry", required("bookId", &S::book_id), required("bookType", &S::book_type),
                      required("fileName", &S::file_name), optional("fileSize", &S::file_size),
                      required("fileSubPath", &S::file_sub_path), required("id", &S::id),
                      required("isBook", &S::is_book));
    }
};

// What a deletion of one file says when the store kept some of its objects.
struct FileDeletionAnswer {
    std::string message;

    static constexpr auto json_record() {
        return json::record("FileDeletionAnswer", json::required("message", &FileDeletionAnswer::message));
    }
};

struct AttachFileRequest {
    std::vector<std::int64_t> source_book_ids;
    // Accepted and without effect: the rows move, the payloads stay where they are.
    std::optional<bool> move_files;

    static constexpr auto json_record() {
        using S = AttachFileRequest;
        using namespace json;
        return record("AttachFileRequest", required("sourceBookIds", &S::source_book_ids),
                      defaulted("moveFiles", &S::move_files));
    }
};

struct DetachFileRequest {
    bool copy_metadata = false;

    static constexpr auto json_record() {
        return json::record("DetachFileRequest", json::defaulted("copyMetadata", &DetachFileRequest::copy_metadata));
    }
};

struct AttachFileResponse {
    books::BookDto updated_book;
    std::vector<std::int64_t> deleted_source_book_ids;

    static constexpr auto json_record() {
        using S = AttachFileResponse;
        using namespace json;
        return record("AttachFileResponse", required("updatedBook", &S::updated_book),
                      required("deletedSourceBookIds", &S::deleted_source_book_ids));
    }
};

struct DetachFileResponse {
    books::BookDto source_book;
    books::BookDto new_book;

    static constexpr auto json_record() {
        using S = DetachFileResponse;
        using namespace json;
        return record("DetachFileResponse", required("sourceBook", &S::source_book), required("newBook", &S::new_book));
    }
};

}  // namespace folioark::api::content
