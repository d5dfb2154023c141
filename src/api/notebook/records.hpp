#pragma once
// The notebook's filter, its entries and its book list.

#include "platform/json/paged.hpp"
#include "platform/json/record.hpp"
#include "core/query/search_text_codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::api::notebook {

inline constexpr std::int64_t default_page_size = 50;
inline constexpr std::int64_t max_page_size = 100;
// What one export may hold; further entries are left out.
inline constexpr std::int64_t export_limit = 50000;

// The filter of the list and the export, as parse_query reads it from the raw query string.
struct NotebookQuery {
    std::optional<std::int64_t> book_id;
    // Upper-cased names; empty chooses every kind.
    std::vector<std::string> types;
    std::string sort = "desc";
    std::optional<std::string> search;
    std::int64_t page = 0;
    std::int64_t size = default_page_size;
};

// Never refuses: unreadable numbers fall back to their defaults, values that do not decode
// count as empty text, unknown keys and kinds are ignored.
NotebookQuery parse_query(std::string_view raw);

struct NotebookEntryDto {
    std::int64_t id = 0;
    std::string type;
    std::int64_t book_id = 0;
    std::optional<std::string> book_title;
    std::optional<std::string> text;
    std::optional<std::string> note;
    std::optional<std::string> color;
    std::optional<std::string> style;
    std::optional<std::string> chapter_title;
    std::optional<std::string> primary_book_type;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
    std::string source;

    static constexpr auto json_record() {
        using S = NotebookEntryDto;
        using namespace json;
        return record("NotebookEntryRow", required("id", &S::id), required("type", &S::type),
                      required("bookId", &S::book_id), optional("bookTitle", &S::book_title),
                      optional("text", &S::text), optional("note", &S::note), optional("color", &S::color),
                      optional("style", &S::style), optional("chapterTitle", &S::chapter_title),
                      optional("primaryBookType", &S::primary_book_type), optional("createdAt", &S::created_at),
                      optional("updatedAt", &S::updated_at), required("source", &S::source));
    }
};

using NotebookPage = json::PagedResponse<NotebookEntryDto>;

struct NotebookBookDto {
    std::int64_t book_id = 0;
    std::optional<std::string> book_title;

    static constexpr auto json_record() {
        using S = NotebookBookDto;
        using namespace json;
        return record("NotebookBookRow", required("bookId", &S::book_id), optional("bookTitle", &S::book_title));
    }
};

struct NotebookBooksQuery {
    std::optional<std::string> search;

    static constexpr auto json_record() {
        using S = NotebookBooksQuery;
        using namespace json;
        return record("NotebookBooksQuery", optional("search", &S::search, core::query::search_text));
    }
};

}  // namespace folioark::api::notebook
