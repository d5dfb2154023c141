#pragma once
// The OPDS documents: Atom navigation and acquisition feeds and the OpenSearch description,
// written in one pass with two-space indentation (the feeds whose entries grow with what their
// books hold a piece at a time, each piece taken from the writer). Element order, attribute
// order, media types, relations and ids are what reading apps see and stay fixed.
//
// Some shapes are kept as the apps already know them although strict Atom/OPDS would differ:
// acquisition feeds type their self and start links as navigation, and the OpenSearch template
// is a path the client resolves against the description's address. An entry's "updated" is its
// book's addition in RFC 3339, and the series "meta" elements are the EPUB package's own, as
// Atom allows no other element in its own namespace.
//
// Every text and attribute value drops the C0 control characters other than tab, line feed
// and carriage return: XML cannot carry them, and one stray byte in a title must not make the
// whole feed unreadable.

#include "core/repository/book_file.hpp"
#include "core/repository/book_metadata.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace folioark::api::opds {

inline constexpr std::string_view navigation_type = "application/atom+xml;profile=opds-catalog;kind=navigation;charset=utf-8";
inline constexpr std::string_view acquisition_type =
    "application/atom+xml;profile=opds-catalog;kind=acquisition;charset=utf-8";
inline constexpr std::string_view search_description_type = "application/opensearchdescription+xml;charset=utf-8";

using Attribute = std::pair<std::string_view, std::string_view>;

class OpdsFeedWriter {
public:
    OpdsFeedWriter();
    // A writer of a part of a document, written as if inside `depth` open elements: a feed
    // written a few entries at a time writes each entry so, exactly as it reads in the feed.
    explicit OpdsFeedWriter(std::size_t depth);
    void declaration();
    void start_tag(std::string_view name, std::initializer_list<Attribute> attributes = {});
    void empty_tag(std::string_view name, std::initializer_list<Attribute> attributes = {});
    void text(std::string_view content);
    void end_tag(std::string_view name);
    std::string finish() { return std::move(buffer_); }
    // What is written so far, handed out: a feed sent in pieces takes each piece so, and goes on
    // writing where it left off.
    std::string take() { return std::exchange(buffer_, std::string()); }
    std::size_t size() const { return buffer_.size(); }

private:
    void open_line();
    void attributes(std::initializer_list<Attribute> attributes);
    std::string buffer_;
    std::size_t depth_ = 0;
    bool after_text_ = false;
};

// A..Z a..z 0..9 "-._~" kept, every other byte "%XX" with upper-case digits.
std::string percent_encode(std::string_view text);

// The current UTC time as RFC 3339: seconds, a fraction only when not zero (3, 6 or 9 digits),
// and "+00:00".
std::string rfc3339_now();

// The media type an acquisition link names for a file: the type its download is sent with,
// by the file name's extension, so that a reader's choice by the link is what it then gets.
std::string mime_type_for_file(std::string_view file_name);

// A series number in its shortest form without a zero fraction: 3.0 as "3", 2.5 as "2.5".
std::string series_number_text(double value);

namespace feed {

void text_element(OpdsFeedWriter& w, std::string_view name, std::string_view text);
void start_feed(OpdsFeedWriter& w);
void feed_header(OpdsFeedWriter& w, std::string_view id, std::string_view title, std::string_view self_href,
                 std::string_view updated);
void opensearch_counts(OpdsFeedWriter& w, std::int64_t total, std::int64_t start_index, std::int64_t items_per_page);
// A link to another page of the feed at `base_href`; acquisition feeds page acquisition feeds,
// navigation feeds navigation feeds.
void paging_link(OpdsFeedWriter& w, std::string_view rel, std::string_view base_href, std::int64_t page,
                 std::int64_t size, std::string_view type = acquisition_type);
void navigation_entry(OpdsFeedWriter& w, std::string_view title, std::string_view id, std::string_view href,
                      std::string_view content, std::string_view updated);
void acquisition_entry(OpdsFeedWriter& w, std::int64_t book_id, const core::repository::book_metadata::BookMetadataRow& metadata,
                       const std::vector<std::string_view>& authors, const std::vector<std::string_view>& categories,
                       const std::vector<const core::repository::book_file::BookFileRow*>& files,
                       std::string_view updated, bool has_cover);
std::string finish_feed(OpdsFeedWriter& w);
std::string opensearch_description();

}  // namespace feed

}  // namespace folioark::api::opds
