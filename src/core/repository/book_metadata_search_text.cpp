/*
 * Computes the derived columns of a book's metadata row and stores them. The search text is built
 * from the stored title, subtitle, series and author names, joined and then folded, so it has to
 * be refreshed after any of these change. Cover timestamps are formatted here from the system
 * clock, and the palette is stored as the text it is given.
 */
#include "core/repository/book_metadata_search_text.hpp"

#include "core/repository/book_metadata.hpp"

#include <fmt/format.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace folioark::core::repository::book_metadata {

namespace {

// The stored search text keeps letter case and white space (the catalogue's LIKE matching and
// the full-text tokenizer fold case themselves); it only spells out the special letters and
// drops the combining accents, so Muller finds Müller and Lodz finds Łódź.
std::string fold_search_text(std::string_view text) {
    // Unicode gives these letters no canonical decomposition, so the accent removal below would
    // leave them as they are.
    static constexpr std::pair<std::string_view, std::string_view> spelled[] = {
        {"ø", "o"}, {"Ø", "O"}, {"ł", "l"}, {"Ł", "L"}, {"æ", "ae"}, {"Æ", "AE"}, {"œ", "oe"}, {"Œ", "OE"}, {"ß", "ss"}};
    std::string s(text);
    for (const auto& [from, to] : spelled) {
        // The search resumes after the replacement, whose length can differ from that of the
        // letter: ø is two bytes in UTF-8 and becomes one.
        for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
            s.replace(at, from.size(), to);
        }
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    // If ICU fails, the text is still returned with the special letters spelled out, but with its
    // accents.
    if (U_FAILURE(status)) return s;
    const icu::UnicodeString decomposed = nfd->normalize(icu::UnicodeString::fromUTF8(s), status);
    if (U_FAILURE(status)) return s;
    icu::UnicodeString kept;
    // Positions count UTF-16 units, so the step is 2 for a character outside the basic plane. Łódź
    // arrives as Lódź, decomposes to L, o, U+0301, d, z, U+0301, and leaves as Lodz. Marks outside
    // U+0300 to U+036F are kept, still apart from their base letter.
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        if (c < 0x300 || c > 0x36F) kept.append(c);
        i += U16_LENGTH(c);
    }
    std::string out;
    kept.toUTF8String(out);
    return out;
}

}  // namespace

std::string compose_search_text(std::string_view title, const std::optional<std::string>& subtitle,
                                const std::optional<std::string>& series_name, const std::vector<std::string>& authors) {
    std::string joined;
    auto add = [&](std::string_view part) {
        if (part.empty()) return;
        // The space goes in only between two non-empty parts, so a missing subtitle leaves no
        // double space.
        if (!joined.empty()) joined += ' ';
        joined += part;
    };
    add(title);
    if (subtitle) add(*subtitle);
    if (series_name) add(*series_name);
    for (const auto& name : authors) add(name);
    return fold_search_text(joined);
}

// Metadata updates skip search_text, which the catalogue marks N throughout, so the column stays
// stale until this runs. Authors without a name are left out.
void update_search_text(db::Connection& conn, std::int64_t book_id) {
    const auto row = find_by_book_id(conn, book_id);
    if (!row) return;
    std::vector<std::string> names;
    for (auto& author : find_authors(conn, book_id)) {
        if (author.name) names.push_back(std::move(*author.name));
    }
    conn.execute("UPDATE book_metadata SET search_text = ? WHERE book_id = ?",
                 compose_search_text(row->title, row->subtitle, row->series_name, names), book_id);
}

void update_search_texts(db::Connection& conn, std::span<const std::int64_t> book_ids) {
    for (const auto book_id : book_ids) update_search_text(conn, book_id);
}

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(time.time_since_epoch()).count();
    auto secs = ns / 1'000'000'000;
    auto frac = ns % 1'000'000'000;
    // Division rounds toward zero, so times before 1970 can give a negative fraction. A quarter
    // second before the epoch has secs 0 and frac -250,000,000, which becomes -1 and 750,000,000:
    // 1969-12-31T23:59:59.750.
    if (frac < 0) {
        frac += 1'000'000'000;
        --secs;
    }
    const sys_seconds whole{seconds{secs}};
    const auto day = floor<days>(whole);
    const year_month_day ymd{day};
    const hh_mm_ss hms{whole - day};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                                  hms.minutes().count(), hms.seconds().count());
    if (frac != 0) {
        // The coarsest exact unit is tried first and zeros are padded: 1,500,000 ns is no whole
        // number of milliseconds, so it prints as .001500.
        if (frac % 1'000'000 == 0) out += fmt::format(".{:03}", frac / 1'000'000);
        else if (frac % 1'000 == 0) out += fmt::format(".{:06}", frac / 1'000);
        else out += fmt::format(".{:09}", frac);
    }
    return out + "+00:00";
}

void touch_cover_updated_on(db::Connection& conn, std::int64_t book_id, bool audiobook) {
    const std::string now = rfc3339_utc(std::chrono::system_clock::now());
    // A column name cannot be a bound parameter, hence two statements.
    if (audiobook) {
        conn.execute("UPDATE book_metadata SET audiobook_cover_updated_on = ? WHERE book_id = ?", now, book_id);
    } else {
        conn.execute("UPDATE book_metadata SET cover_updated_on = ? WHERE book_id = ?", now, book_id);
    }
}

void update_cover_palette(db::Connection& conn, std::int64_t book_id, std::string_view palette_json) {
    conn.execute("UPDATE book_metadata SET cover_palette = ? WHERE book_id = ?", std::string(palette_json), book_id);
}

}  // namespace folioark::core::repository::book_metadata
