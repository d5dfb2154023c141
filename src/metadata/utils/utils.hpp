#pragma once
// Small functions the metadata providers share: ISBN and number digits, transient network
// failures, language codes, the text of HTML fragments and the search title of a book.

#include "metadata/fetched_metadata.hpp"
#include "metadata/http/provider_client.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::metadata::utils {

// The ASCII digits of the text, in order.
std::string digits_only(std::string_view text);
// The digits of the trimmed text as a non-negative 32-bit integer; none when there are none
// or they exceed 2147483647.
std::optional<std::int32_t> parse_digits(std::string_view text);
// A whole 64-bit integer: an optional sign, then digits only; none when anything else stands
// in the text or the value is out of range.
std::optional<std::int64_t> parse_i64(std::string_view text);
// A count (pages, ratings, followers) from an outside answer as the 32-bit value it is stored
// as; none when it is negative or does not fit, rather than a wrapped or cut value.
std::optional<std::int32_t> count_value(std::int64_t value);

std::optional<std::string> isbn10_to_isbn13(std::string_view isbn10);
std::optional<std::string> isbn13_to_isbn10(std::string_view isbn13);

// A failure worth retrying: no connection, a time-out, or a refused, reset or aborted
// connection. An answer with an error status is no failure of the client at all.
bool is_transient_error(const http::FetchError& error);

// A two-letter ISO 639-1 code for a code, an English name, a native name or a common foreign
// name of a language; none when the text names no language that has one.
std::optional<std::string> language_code_from_text(std::string_view text);
// The two-letter code of a language text ("en-US", "ENG", "Deutsch"), else the trimmed text in
// lower case; none for a blank text.
std::optional<std::string> normalize_language(std::string_view text);

// The concatenated text nodes of an HTML fragment, references decoded, markup dropped. Within
// the budget of the fragment's size ("Description holds more than … items" past it: markup of
// millions of elements in one answer's text).
std::string html_to_text(std::string_view html);

// The book's title when it has one, else its file name; none when the chosen text is blank.
std::optional<std::string> title_or_file_name(const BookQuery& query);

// Wall-clock milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_millis();

// Percent-encodes every byte but ASCII letters, digits and "-", ".", "_", "~", with upper-case
// hexadecimal digits (a space becomes "%20").
std::string percent_encode(std::string_view text);
// application/x-www-form-urlencoded: as percent_encode, but a space becomes "+" and "*" stays.
std::string form_encode(std::string_view text);

// Every word (split at runs of Unicode white space) with its first character upper-cased and
// the rest lower-cased, joined by single spaces.
std::string title_case_words(std::string_view text);

// Trims Unicode white space at both ends.
std::string_view trim(std::string_view text);
bool is_blank(std::string_view text);

}  // namespace folioark::metadata::utils
