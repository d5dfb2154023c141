/*
 * Turns ComicVine records into the metadata the provider hands out, with no I/O and no state
 * between calls beyond one compiled pattern. A volume record goes through volume_to_candidate,
 * while a list issue and an issue detail share the issue_candidate template. Both routes draw
 * authors from the person credits; the issue route also builds a title and the comic-specific
 * block of creators, characters, teams and locations. Number parsing sits underneath: read_decimal
 * accepts or refuses a whole text, and normalize_issue_number falls back to the trimmed input, so
 * an odd issue number is carried along rather than dropped.
 */
#include "metadata/providers/comicvine/comicvine.hpp"

#include "metadata/utils/patterns.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/unicode.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace folioark::metadata::providers::comicvine {

namespace {

// Writes plain notation without an exponent, using the fewest digits that read back as the same
// double: 0.5 gives "0.5" and 2.0 gives "2". The special values are reached through quotients such
// as "0/0" (NaN) and "1/0" (inf).
std::string write_double(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // Fixed notation can run long: the largest double has 309 digits and the smallest need over
    // 320 places after the point. 400 characters hold every finite value, which is why the error
    // code is not looked at.
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed);
    return std::string(buffer, result.ptr);
}

// Takes an optional sign and ASCII digits only. A value beyond 64 bits gives nullopt, which makes
// normalize_issue_number keep the text instead of a clipped number.
std::optional<std::int64_t> read_integer(std::string_view t) {
    std::string_view digits = t;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::int64_t value = 0;
    // std::from_chars reads a leading minus but refuses a plus, so only the plus is cut off: "+5"
    // reads as 5.
    const std::string_view number = t.front() == '+' ? t.substr(1) : t;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec != std::errc{} || end != number.data() + number.size()) return std::nullopt;
    return value;
}

bool contains(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != std::string_view::npos; }

void take_names(const NamedCredits& credits, std::vector<std::string>& out) {
    if (!credits) return;
    for (const auto& c : *credits) {
        if (c.name) out.push_back(*c.name);
    }
}

}  // namespace

// Walks the grammar by hand before converting, with the sign set aside because std::from_chars
// refuses a plus. White space is not skipped, so "1 " fails and a caller has to trim first.
std::optional<double> read_decimal(std::string_view text) {
    std::string_view t = text;
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    if (t.empty()) return std::nullopt;
    const std::string lowered = text::ascii_lower(t);
    if (lowered == "inf" || lowered == "infinity") return negative ? -HUGE_VAL : HUGE_VAL;
    if (lowered == "nan") return std::numeric_limits<double>::quiet_NaN();
    std::size_t i = 0, before = 0, after = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++before;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++after;
    }
    // One digit on either side of the point is enough: "5." and ".5" pass, a lone "." does not.
    if (before + after == 0) return std::nullopt;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        std::size_t exponent = 0;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++exponent;
        if (exponent == 0) return std::nullopt;
    }
    if (i != t.size()) return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (end != t.data() + t.size() || (ec != std::errc{} && ec != std::errc::result_out_of_range)) return std::nullopt;
    // On a range error from_chars leaves value at 0, so strtod supplies the result instead:
    // "1e999" becomes infinity, and a far too small number ends at or near zero.
    if (ec == std::errc::result_out_of_range) value = std::strtod(std::string(t).c_str(), nullptr);
    return negative ? -value : value;
}

std::string normalize_issue_number(std::string_view text) {
    const std::string_view t = text::trim(text);
    if (t.empty()) return {};
    if (contains(t, "/")) {
        const auto slash = t.find('/');
        const std::string_view first = t.substr(0, slash);
        const std::string_view second = t.substr(slash + 1);
        // More than one slash is no fraction, so "1/2/3" comes back as text. The parts are not
        // trimmed either, which leaves "1 / 2" unchanged as well.
        if (contains(second, "/")) return std::string(t);
        const auto a = read_decimal(first);
        const auto b = read_decimal(second);
        if (!a || !b) return std::string(t);
        return write_double(*a / *b);
    }
    // Only a text with a point is read as a decimal here. "1e3" has none, is no plain integer
    // either, and so stays "1e3"; "1.MU" has one but fails to parse and also falls through to the
    // end.
    if (contains(t, ".")) {
        if (const auto v = read_decimal(t)) {
            if (*v == std::floor(*v)) {
                // 2^63, the first double above the int64 range. Casting a value outside that range
                // is undefined, so both ends are clamped before the cast; -2^63 itself fits, hence
                // the strict comparison below.
                constexpr double limit = 9223372036854775808.0;
                if (*v >= limit) return std::to_string(std::numeric_limits<std::int64_t>::max());
                if (*v < -limit) return std::to_string(std::numeric_limits<std::int64_t>::min());
                return std::to_string(static_cast<std::int64_t>(*v));
            }
            return write_double(*v);
        }
    }
    if (const auto n = read_integer(t)) return std::to_string(*n);
    return std::string(t);
}

// Builds "volume #number", plus the issue name when that adds something: "Saga", "007" and
// "Homecoming" give "Saga #7 - Homecoming". Without a volume name the issue name stands alone, or
// an empty string if that is missing too.
std::string build_issue_title(const std::optional<std::string>& volume_name, const std::optional<std::string>& issue_number,
                              const std::optional<std::string>& issue_name) {
    // Recognises names that merely repeat the number, such as "Issue #7". The macro is pasted
    // between the brackets of a character class, so it has to expand to a string literal that is
    // valid there.
    static const re2::RE2 generic_issue_name(R"((?i)issue[)" FOLIOARK_UNICODE_SPACE R"(]*#?\p{Nd}+)");
    if (!volume_name) return issue_name.value_or(std::string{});
    const std::string base = *volume_name + " #" + normalize_issue_number(issue_number.value_or(std::string{}));
    const std::string_view name = issue_name ? text::trim(*issue_name) : std::string_view{};
    if (name.empty()) return base;
    const std::string lowered = text::to_lower(name);
    if (re2::RE2::PartialMatch(lowered, utils::checked_pattern(generic_issue_name))) return base;
    if (text::to_lower(*volume_name) == lowered) return base;
    return base + " - " + std::string(name);
}

// Matches the keyword anywhere in the lowercased role, so it must be passed in lower case. Input
// order and repeated names are kept, and a person with the role "penciler, inker" is found under
// both "pencil" and "ink".
std::vector<std::string> role_names(const std::vector<PersonCredit>& credits, std::string_view keyword) {
    std::vector<std::string> out;
    for (const auto& c : credits) {
        if (!c.role || !c.name || c.name->empty()) continue;
        if (contains(text::to_lower(*c.role), keyword)) out.push_back(*c.name);
    }
    return out;
}

std::vector<std::string> credit_authors(const PersonCredits& credits) {
    if (!credits) return {};
    std::vector<std::string> writers;
    for (const auto& c : *credits) {
        if (!c.role || !c.name || c.name->empty()) continue;
        const std::string role = text::to_lower(*c.role);
        for (std::string_view keyword : {"writer", "script", "story", "plotter", "plot"}) {
            if (contains(role, keyword)) {
                writers.push_back(*c.name);
                // Stops at the first hit so that one credit such as "writer, plotter" adds its
                // name once.
                break;
            }
        }
    }
    // Creators count as authors only when no credit matched a writing role.
    if (!writers.empty()) return writers;
    return role_names(*credits, "creator");
}

FetchedComicMetadata build_comic_metadata(const PersonCredits& people, const NamedCredits& characters, const NamedCredits& teams,
                                          const NamedCredits& story_arcs, const NamedCredits& locations,
                                          const std::optional<std::string>& issue_number,
                                          const std::optional<std::string>& volume_name,
                                          const std::optional<std::string>& web_link) {
    FetchedComicMetadata m;
    m.issue_number = issue_number;
    m.volume_name = volume_name;
    m.web_link = web_link;
    if (story_arcs && !story_arcs->empty()) m.story_arc = story_arcs->front().name;
    take_names(characters, m.characters);
    take_names(teams, m.teams);
    take_names(locations, m.locations);
    if (people) {
        std::vector<std::string> pencillers = role_names(*people, "pencil");
        // Holds copies of the names, so moving the strings out of pencillers later does not
        // disturb it. It keeps an artist from being added again after a pencil credit.
        std::unordered_set<std::string> listed(pencillers.begin(), pencillers.end());
        for (const auto& c : *people) {
            if (!c.role || !c.name) continue;
            const std::string role = text::to_lower(*c.role);
            bool artist = false;
            // Compares whole comma-separated entries, not substrings: "writer, artist" counts as a
            // penciller, while "cover artist" does not and is picked up by the "cover" keyword
            // below.
            for (std::size_t start = 0;;) {
                const auto comma = role.find(',', start);
                if (text::trim(std::string_view(role).substr(start, comma == std::string::npos ? std::string::npos : comma - start)) ==
                    "artist") {
                    artist = true;
                }
                // Must come before start is advanced: npos + 1 wraps to 0 and the scan would begin
                // again without end.
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
            if (artist && listed.insert(*c.name).second) pencillers.push_back(*c.name);
        }
        for (auto& name : pencillers) m.creators.push_back({std::move(name), "penciller"});
        const std::pair<std::string_view, std::string_view> roles[] = {
            {"ink", "inker"}, {"color", "colorist"}, {"letter", "letterer"}, {"cover", "cover artist"}, {"editor", "editor"}};
        for (const auto& [keyword, role] : roles) {
            for (auto& name : role_names(*people, keyword)) m.creators.push_back({std::move(name), std::string(role)});
        }
    }
    return m;
}

FetchedMetadata volume_to_candidate(const Volume& volume) {
    FetchedMetadata m;
    m.title = volume.name;
    m.series_name = volume.name;
    if (volume.publisher) m.publisher = volume.publisher->name;
    // Only a year of the calendar becomes a date: "20110" or "" would make one outside 1..9999.
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (const auto& y = volume.start_year; y && y->size() == 4 && std::all_of(y->begin(), y->end(), digit) && *y != "0000") {
        m.published_date = *y + "-01-01";
    }
    // The choice tests presence, not content, so a description that is present but empty still
    // wins over the deck.
    m.description = volume.description ? volume.description : volume.deck;
    m.series_total = volume.count_of_issues;
    m.authors = credit_authors(volume.person_credits);
    if (volume.image) m.thumbnail_url = volume.image->medium_url;
    m.external_url = volume.site_detail_url;
    m.comicvine_id = "4050-" + std::to_string(volume.id);
    m.provider = MetadataProvider::Comicvine;
    return m;
}

namespace {

// Works for both Volume and IssueDetail because their issue fields share the same names; the id is
// a parameter since IssueDetail has none. The volume pointer may be null, which leaves publisher
// and series_total unset.
template <class Issue>
FetchedMetadata issue_candidate(const Issue& issue, std::int64_t id, const Volume* volume) {
    FetchedMetadata m;
    const std::optional<std::string> volume_name = issue.volume ? issue.volume->name : std::nullopt;
    m.title = build_issue_title(volume_name, issue.issue_number, issue.name);
    if (volume && volume->publisher) m.publisher = volume->publisher->name;
    // The store date is preferred, and the cover date serves only when it is absent.
    m.published_date = issue.store_date ? issue.store_date : issue.cover_date;
    m.description = issue.description ? issue.description : issue.deck;
    m.series_name = volume_name;
    // Reads the raw text, not the normalized one: "1/2" is titled "#0.5" but yields no series
    // number here.
    if (issue.issue_number) m.series_number = read_decimal(*issue.issue_number);
    if (volume) m.series_total = volume->count_of_issues;
    m.authors = credit_authors(issue.person_credits);
    if (issue.image) m.thumbnail_url = issue.image->medium_url;
    m.external_url = issue.site_detail_url;
    m.comicvine_id = "4000-" + std::to_string(id);
    m.provider = MetadataProvider::Comicvine;
    m.comic_metadata = build_comic_metadata(issue.person_credits, issue.character_credits, issue.team_credits,
                                            issue.story_arc_credits, issue.location_credits, issue.issue_number, volume_name,
                                            issue.site_detail_url);
    return m;
}

}  // namespace

// Both arguments are the same type but differ in role: the first is an issue from a list answer,
// the second the volume it belongs to, or null.
FetchedMetadata issue_to_metadata(const Volume& issue, const Volume* volume) { return issue_candidate(issue, issue.id, volume); }

FetchedMetadata issue_detail_to_metadata(const IssueDetail& detail, std::int64_t issue_id, const Volume* volume) {
    return issue_candidate(detail, issue_id, volume);
}

}  // namespace folioark::metadata::providers::comicvine
