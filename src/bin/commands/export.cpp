/*
 * Exports the books of one library as a JSON array or as CSV. run checks that the library exists,
 * reads its books, then their metadata and, if asked, their authors, and joins these by book id
 * into plain records. to_json or to_csv turns the records into one string in memory, which is then
 * written out in a single call. A missing library or a failed read of the books ends the command,
 * while a failed read of metadata or authors only leaves those values out.
 */
#include "bin/commands/export.hpp"

#include "bin/commands/common.hpp"
#include "core/error/error_text.hpp"
#include "core/repository/author.hpp"
#include "core/repository/book.hpp"
#include "core/repository/book_metadata.hpp"
#include "core/repository/library.hpp"
#include "platform/json/writer.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <span>

namespace folioark::bin::commands::export_ {
namespace {

namespace repo = core::repository;

// Well below SQLite's limit of bound parameters per statement: a large library is read in
// several statements instead of silently losing its metadata.
constexpr std::size_t kIdsPerStatement = 10000;

// Quotes a value only when it holds a comma, a quote or a line break, and doubles the quotes
// inside: the value a,"b" is written as "a,""b""" while plain text passes unchanged.
void csv_field(std::string& out, std::string_view value) {
    if (value.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += value;
        return;
    }
    out += '"';
    for (char c : value) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

std::string csv_record(const std::vector<std::string>& fields) {
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ',';
        csv_field(out, fields[i]);
    }
    out += '\n';
    return out;
}

// CSV has no null, so an unset value and an empty string come out the same; the JSON form keeps
// them apart.
std::string text_or_empty(const std::optional<std::string>& v) { return v ? *v : std::string(); }

}  // namespace

// The result has no closing line feed; run adds it. An empty list still gives a valid document, an
// empty array.
std::string to_json(const std::vector<ExportedBook>& books) {
    std::string out;
    json::Writer w(out, json::Writer::Layout::pretty);
    auto text = [&w](std::string_view key, const std::optional<std::string>& v) {
        w.key(key);
        if (v) w.string(*v);
        else w.null();
    };
    w.begin_array();
    for (const auto& b : books) {
        w.begin_object();
        w.key("id");
        w.integer(b.id);
        w.key("library_id");
        w.integer(b.library_id);
        text("title", b.title);
        text("subtitle", b.subtitle);
        // Unlike the other unset values, which are written as null, missing authors leave the key
        // out altogether.
        if (b.authors) {
            w.key("authors");
            w.begin_array();
            for (const auto& name : *b.authors) w.string(name);
            w.end_array();
        }
        text("publisher", b.publisher);
        text("published_date", b.published_date);
        text("isbn_13", b.isbn_13);
        text("isbn_10", b.isbn_10);
        w.key("page_count");
        if (b.page_count) w.integer(*b.page_count);
        else w.null();
        text("language", b.language);
        text("description", b.description);
        text("added_on", b.added_on);
        w.end_object();
    }
    w.end_array();
    return out;
}

std::string to_csv(const std::vector<ExportedBook>& books, bool include_authors) {
    std::string out;
    // No books means no output at all, not even the header line.
    if (books.empty()) return out;
    std::vector<std::string> header{"id", "library_id", "title", "subtitle"};
    if (include_authors) header.emplace_back("authors");
    // These names have to stay in the order in which the fields are pushed for each book below;
    // nothing else ties a value to its column.
    for (const char* name : {"publisher", "published_date", "isbn_13", "isbn_10", "page_count", "language", "description", "added_on"}) {
        header.emplace_back(name);
    }
    out += csv_record(header);
    for (const auto& b : books) {
        std::vector<std::string> fields{std::to_string(b.id), std::to_string(b.library_id), text_or_empty(b.title),
                                        text_or_empty(b.subtitle)};
        if (include_authors) {
            // Every author of the book in one field, so each record keeps the header's shape
            // whatever the number of authors.
            std::string joined;
            // Two names become "A; B". A book without authors still pushes an empty field, or its
            // later values would each move one column to the left.
            if (b.authors) {
                for (std::size_t i = 0; i < b.authors->size(); ++i) {
                    if (i) joined += csv_author_separator;
                    joined += (*b.authors)[i];
                }
            }
            fields.push_back(std::move(joined));
        }
        fields.push_back(text_or_empty(b.publisher));
        fields.push_back(text_or_empty(b.published_date));
        fields.push_back(text_or_empty(b.isbn_13));
        fields.push_back(text_or_empty(b.isbn_10));
        fields.push_back(b.page_count ? std::to_string(*b.page_count) : std::string());
        fields.push_back(text_or_empty(b.language));
        fields.push_back(text_or_empty(b.description));
        fields.push_back(text_or_empty(b.added_on));
        out += csv_record(fields);
    }
    return out;
}

runtime::Task<void> run(const core::db::Database& db, const app::cli::Export& args) {
    const std::int64_t library_id = args.library_id;
    std::optional<repo::library::LibraryRow> library;
    try {
        library = co_await db.read([&](core::db::Connection& conn) { return repo::library::find_by_id(conn, library_id); });
    } catch (const std::exception& e) {
        fail(fmt::format("Failed to fetch library: {}\n", core::error_text(e)));
    }
    // Looked up before the books so that a wrong id is reported as an error; otherwise it would
    // look like a library with no books.
    if (!library) fail(fmt::format("Library {} not found\n", library_id));

    std::vector<repo::book::BookRow> books;
    try {
        books = co_await db.read([&](core::db::Connection& conn) { return repo::book::find_by_library(conn, library_id); });
    } catch (const std::exception& e) {
        fail(fmt::format("Failed to fetch books: {}\n", core::error_text(e)));
    }
    std::vector<std::int64_t> ids;
    ids.reserve(books.size());
    for (const auto& b : books) ids.push_back(b.id);

    // A failed metadata read leaves the books without metadata rather than ending the export.
    std::map<std::int64_t, repo::book_metadata::BookMetadataRow> metadata;
    try {
        co_await db.read([&ids, &metadata](core::db::Connection& c) {
            std::map<std::int64_t, repo::book_metadata::BookMetadataRow> rows;
            // With 25000 ids this makes three statements, of 10000, 10000 and 5000 ids; the min
            // keeps the last span within the vector. With no ids the loop does not run.
            for (std::size_t at = 0; at < ids.size(); at += kIdsPerStatement) {
                const std::span<const std::int64_t> chunk(ids.data() + at, std::min(kIdsPerStatement, ids.size() - at));
                for (auto& row : repo::book_metadata::find_by_book_ids(c, chunk)) rows.emplace(row.book_id, std::move(row));
            }
            // Handed over only after every chunk was read, so a failure in a later one cannot
            // leave some books with metadata and others without.
            metadata = std::move(rows);
        });
    } catch (const std::exception&) {
        metadata.clear();
    }

    std::map<std::int64_t, std::vector<std::string>> authors;
    // The flag governs the authors alone: titles, publishers and the other metadata above are
    // exported either way.
    if (args.include_metadata) {
        for (const std::int64_t id : ids) {
            // One read per book, each with its own handler, so a failure costs that book its
            // authors and the loop goes on.
            try {
                const auto rows = co_await db.read([&](core::db::Connection& conn) { return repo::author::find_by_book(conn, id); });
                std::vector<std::string> names;
                for (const auto& a : rows) {
                    if (a.name) names.push_back(*a.name);
                }
                // A book whose authors all lack a name gets no entry, so it is exported like a
                // book that has none.
                if (!names.empty()) authors.emplace(id, std::move(names));
            } catch (const std::exception&) {
            }
        }
    }

    std::vector<ExportedBook> records;
    records.reserve(books.size());
    for (const auto& b : books) {
        ExportedBook r;
        r.id = b.id;
        r.library_id = b.library_id;
        r.added_on = b.added_on;
        // A book without a metadata row keeps its id, library and date of adding, and the rest
        // stays unset; the book is not dropped.
        if (auto m = metadata.find(b.id); m != metadata.end()) {
            const auto& row = m->second;
            r.title = row.title;
            r.subtitle = row.subtitle;
            r.publisher = row.publisher;
            r.published_date = row.published_date;
            r.isbn_13 = row.isbn_13;
            r.isbn_10 = row.isbn_10;
            r.page_count = row.page_count;
            r.language = row.language;
            r.description = row.description;
        }
        if (auto a = authors.find(b.id); a != authors.end()) r.authors = a->second;
        records.push_back(std::move(r));
    }

    // The file is opened only after all reads are done. Mode "w" empties an existing file at once,
    // so opening it earlier would destroy the previous export even when the library could not be
    // read.
    std::FILE* out = stdout;
    if (args.output) {
        out = std::fopen(args.output->c_str(), "w");
        if (!out) fail(fmt::format("Failed to create output file: {}\n", std::strerror(errno)));
    }
    const bool csv = args.format == app::cli::ExportFormat::Csv;
    const std::string document = csv ? to_csv(records, args.include_metadata) : to_json(records);
    std::fflush(stdout);
    // The flush is part of the test because fwrite may only fill a buffer, and a full disk would
    // show up later. An empty CSV passes: 0 bytes asked for, 0 written.
    const bool written = std::fwrite(document.data(), 1, document.size(), out) == document.size() && std::fflush(out) == 0;
    if (!written) {
        // errno is turned into text first, before the formatting calls can change it.
        const std::string why = std::strerror(errno);
        if (csv) fail(fmt::format("Failed to write CSV record: {}\n", why));
        fail(fmt::format("Failed to write JSON: {}\n", why));
    }
    // Each CSV record already ends in a line feed, so only the JSON form needs one.
    if (!csv) {
        std::fputc('\n', out);  // a failure of the closing line feed is not reported
    }
    if (out != stdout) {
        // Closing can still report a write error, so success is announced only after it. Standard
        // output is not closed, just flushed.
        if (std::fclose(out) != 0) {
            const std::string why = std::strerror(errno);
            fail(csv ? fmt::format("Failed to flush CSV: {}\n", why) : fmt::format("Failed to write JSON: {}\n", why));
        }
        // The count goes to standard error, and only when a file was written; standard output
        // carries nothing but the document.
        std::fputs(fmt::format("Exported {} books\n", records.size()).c_str(), stderr);
    } else {
        std::fflush(stdout);
    }
}

}  // namespace folioark::bin::commands::export_
