#pragma once
// The sort form of an author's display name ("Marta Quill" -> "Quill, Marta"), stored in
// `sort_name` of `author` whenever an author row is created or renamed, and the backfill of
// rows that lack it.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

namespace folioark::core::db {
class Connection;
}

namespace folioark::core::repository::author {

struct SortNameWordSets {
    std::unordered_set<std::string> titles;
    std::unordered_set<std::string> suffixes;
    std::unordered_set<std::string> corporate;
};

// Lower-cased words, each with and without one final ".".
std::unordered_set<std::string> build_word_set(std::initializer_list<std::string_view> words);
// Built once, on first use, and shared read-only afterwards.
const SortNameWordSets& sort_name_word_sets();

// Family name first, titles dropped, suffixes kept at the end; corporate and one-word names
// unchanged (trimmed). Before the length cut.
std::string build_sort_form(std::string_view display_name, const SortNameWordSets& sets);
// The sort form cut to its first 255 characters (code points, not bytes). Never fails.
std::string compute_sort_name(std::string_view display_name);

// Fills `sort_name` of every author that has a name but no sort name, one update per author
// without a surrounding transaction; returns how many were updated.
std::uint64_t backfill_sort_names(db::Connection& writer);

}  // namespace folioark::core::repository::author
