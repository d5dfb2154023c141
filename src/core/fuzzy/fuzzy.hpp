#pragma once
// Folding of text for search. Stored search text and typed queries both go through
// strip_diacritics, so any two texts that fold alike match each other.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace folioark::core::fuzzy {

// Spells out ø ł æ œ ß and their capitals, drops the combining diacritical marks
// (U+0300-U+036F) after canonical decomposition, drops the ASCII symbols ! " $ % & * / < = > ? @
// ^ _ ` | ~, collapses white space to single spaces, lower-cases and trims. Invalid UTF-8
// sequences count as U+FFFD.
std::string strip_diacritics(std::string_view text);

// The full-text match expression of a search query over every indexed column (publisher,
// narrator and description too), or none when the query folds to nothing. Each folded word
// becomes a quoted prefix term, so that no text of the query is read as query syntax; the
// group matches a book holding every term, in one column or several.
std::optional<std::string> fts_match_expression(std::string_view query);

// A query in the full-text query syntax with its words folded as the indexed text is (so that
// "Sørensen" finds what "sorensen" finds) and its syntax kept: phrase quotes, prefix stars,
// carets, parentheses, column filters and the operators AND, OR, NOT and NEAR outside quotes.
std::string fold_fts_query(std::string_view query);

// A query read as plain words, for a text that is no valid query syntax ("sci-fi", "O'Brien",
// "C++"): each folded word as one quoted term, all of them required; none when the text folds
// to nothing.
std::optional<std::string> fts_word_terms(std::string_view query);

// The last step of re-ranking full-text hits: a copy of the hit at each position, in the order
// of the sorted (position, score) pairs.
template <class Hit>
std::vector<Hit> reorder_hits(const std::vector<Hit>& hits, std::span<const std::pair<std::size_t, double>> ranked) {
    std::vector<Hit> out;
    out.reserve(ranked.size());
    for (const auto& [position, score] : ranked) out.push_back(hits.at(position));
    return out;
}

// Unicode White_Space property.
bool is_white_space(char32_t c);
// Appends the full lower-case mapping of c taken alone (no context), as UTF-8.
void append_lower(std::string& out, char32_t c);
void append_utf8(std::string& out, char32_t c);
// Decodes the code point at text[i] and advances i; invalid sequences give U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& i);

}  // namespace folioark::core::fuzzy
