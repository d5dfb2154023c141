/*
 * Turns a display name into its sort form and fills in missing ones in the database. The name is
 * split into words, whose lower-cased copies are matched against the word sets while the output is
 * built from the original spelling. build_sort_form picks the arrangement, compute_sort_name
 * limits its length, and backfill_sort_names stores the result for rows without one.
 */
#include "core/repository/author_sort_name.hpp"

#include "core/db/connection.hpp"
#include "core/fuzzy/fuzzy.hpp"
#include "platform/log/log.hpp"

#include <tuple>
#include <vector>

namespace folioark::core::repository::author {

namespace {

constexpr std::size_t max_sort_name_chars = 255;

std::string lower(std::string_view token) {
    std::string out;
    // The loop has no increment of its own: next_code_point moves i past the character it reads.
    for (std::size_t i = 0; i < token.size();) fuzzy::append_lower(out, fuzzy::next_code_point(token, i));
    return out;
}

// Both members are views into the name given to split, so that string must outlive them.
struct Trimmed {
    std::string_view text;
    std::vector<std::string_view> tokens;
};

// Trims and splits at runs of Unicode white space; tokens keep their exact text.
Trimmed split(std::string_view name) {
    Trimmed t;
    std::size_t first = std::string_view::npos;
    std::size_t last_end = 0;
    std::size_t token_start = std::string_view::npos;
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t at = i;
        const char32_t c = fuzzy::next_code_point(name, i);
        if (fuzzy::is_white_space(c)) {
            if (token_start != std::string_view::npos) {
                t.tokens.push_back(name.substr(token_start, at - token_start));
                token_start = std::string_view::npos;
            }
        } else {
            if (token_start == std::string_view::npos) token_start = at;
            if (first == std::string_view::npos) first = at;
            // i is already past this character, so last_end is the end of the last non-space one
            // and trailing white space falls outside text.
            last_end = i;
        }
    }
    // A name that ends in a word has no white space after it to close the last token.
    if (token_start != std::string_view::npos) t.tokens.push_back(name.substr(token_start));
    if (first != std::string_view::npos) t.text = name.substr(first, last_end - first);
    return t;
}

}  // namespace

std::unordered_set<std::string> build_word_set(std::initializer_list<std::string_view> words) {
    std::unordered_set<std::string> set;
    for (std::string_view w : words) {
        std::string base = lower(w);
        if (!base.empty() && base.back() == '.') base.pop_back();
        // The dotted form goes in first because the next line moves base away. "inc." and "inc"
        // both give the pair "inc" and "inc.".
        set.insert(base + ".");
        set.insert(std::move(base));
    }
    return set;
}

const SortNameWordSets& sort_name_word_sets() {
    static const SortNameWordSets sets{
        build_word_set({"mr", "mrs", "ms", "dr", "prof"}),
        build_word_set({"jr", "sr", "inc", "ph.d", "phd", "md", "m.d", "i", "ii", "iii", "iv", "junior", "senior"}),
        build_word_set({"agency", "corporation", "council", "committee", "inc.", "institute", "national", "society", "club",
                        "team"}),
    };
    return sets;
}

std::string build_sort_form(std::string_view display_name, const SortNameWordSets& sets) {
    const Trimmed t = split(display_name);
    if (t.text.empty()) return {};
    if (t.tokens.size() < 2) return std::string(t.text);

    std::vector<std::string> lowered;
    lowered.reserve(t.tokens.size());
    for (auto token : t.tokens) lowered.push_back(lower(token));
    // Checked before titles and suffixes, so one corporate word anywhere keeps the name as it is:
    // "Quill Inc" stays unchanged although "inc" is also a suffix.
    for (const auto& l : lowered) {
        if (sets.corporate.contains(l)) return std::string(t.text);
    }

    std::size_t begin = 0;
    std::size_t end = t.tokens.size();
    while (begin < end && sets.titles.contains(lowered[begin])) ++begin;
    if (begin == end) return std::string(t.text);
    std::size_t suffix_start = end;
    while (suffix_start > begin && sets.suffixes.contains(lowered[suffix_start - 1])) --suffix_start;
    // Only titles and suffixes were found, as in "Dr. Jr.", so there is no name to move and the
    // trimmed text is returned with its title.
    if (suffix_start == begin) return std::string(t.text);

    std::string out;
    const auto append = [&](std::string_view piece) {
        if (!out.empty()) out += ' ';
        out += piece;
    };
    const std::size_t core_end = suffix_start;
    // "Dr. Marta van Quill Jr." has begin 1 and core_end 4: "Quill," comes first, then "Marta
    // van", then the suffix, giving "Quill, Marta van Jr.". A single core word gets no comma: "Dr.
    // Quill Jr." becomes "Quill Jr.".
    if (core_end - begin >= 2) {
        out = std::string(t.tokens[core_end - 1]) + ",";
        for (std::size_t k = begin; k + 1 < core_end; ++k) append(t.tokens[k]);
    } else {
        out = std::string(t.tokens[begin]);
    }
    for (std::size_t k = suffix_start; k < end; ++k) append(t.tokens[k]);
    return out;
}

std::string compute_sort_name(std::string_view display_name) {
    std::string form = build_sort_form(display_name, sort_name_word_sets());
    std::size_t chars = 0;
    for (std::size_t i = 0; i < form.size();) {
        if (chars == max_sort_name_chars) {
            // i is the byte where the 256th character starts, so the cut never splits a multi-byte
            // character. A form of exactly 255 characters ends the loop uncut.
            form.resize(i);
            break;
        }
        fuzzy::next_code_point(form, i);
        ++chars;
    }
    return form;
}

std::uint64_t backfill_sort_names(db::Connection& writer) {
    // The rows are read in full before the first update, so the table is not changed under an open
    // read. Updated rows stop matching the query, so a run that was interrupted can be repeated.
    const auto rows = writer.fetch_all<std::tuple<std::int64_t, std::string>>(
        "SELECT id, name FROM author WHERE sort_name IS NULL AND name IS NOT NULL");
    for (const auto& [id, name] : rows) {
        writer.execute("UPDATE author SET sort_name = ? WHERE id = ?", compute_sort_name(name), id);
    }
    if (!rows.empty()) {
        log::info("folioark_core::repository::author", "Backfilled author sort names", {{"count", rows.size()}});
    }
    return rows.size();
}

}  // namespace folioark::core::repository::author
