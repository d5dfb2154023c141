#pragma once
// Reads an XMP packet (as found in a PDF's Metadata stream) into the metadata fields it
// carries: Dublin Core, calibre's elements, and our own `folioark:` elements written by
// the PDF metadata writer.

#include "core/budget/work_budget.hpp"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::media {

// Our own XMP namespace. The reader recognises it by the domain text alone, so that every
// version of the URI the writer declares is read.
inline constexpr std::string_view xmp_own_namespace_domain = "folioark.app";
inline constexpr std::string_view xmp_own_namespace_uri = "http://folioark.app/ns/xmp/1.0/";
inline constexpr std::string_view xmp_own_prefix = "folioark";

struct XmpMetadata {
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> publisher;
    std::optional<std::string> language;
    std::optional<std::string> published_date;
    std::vector<std::string> authors;
    std::vector<std::string> categories;
    std::optional<std::string> series_name;
    std::optional<double> series_number;
    std::optional<std::int32_t> series_total;
    std::optional<std::string> subtitle;
    std::optional<std::string> isbn_13;
    std::optional<std::string> isbn_10;
    std::optional<std::string> asin;
    std::optional<std::string> google_id;
    std::optional<std::string> goodreads_id;
    std::optional<std::string> hardcover_id;
    std::optional<std::string> hardcover_book_id;
    std::optional<std::string> comicvine_id;
    std::optional<std::string> lubimyczytac_id;
    std::optional<std::string> ranobedb_id;
    std::optional<double> amazon_rating;
    std::optional<double> goodreads_rating;
    std::optional<double> hardcover_rating;
    std::optional<double> lubimyczytac_rating;
    std::optional<double> ranobedb_rating;
    std::vector<std::string> moods;
    std::vector<std::string> tags;
};

// Nothing for malformed XML, a document type declaration, or a packet without any of the
// values that identify a book (title, description, publisher, series, subtitle, ISBNs,
// ASIN, authors, moods, tags, Amazon or Goodreads rating). A packet past the read's budget
// throws BudgetExceeded.
std::optional<XmpMetadata> parse_xmp(std::string_view text, core::budget::WorkBudget& budget);

}  // namespace folioark::media
