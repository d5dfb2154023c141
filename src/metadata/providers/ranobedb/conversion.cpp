/*
 * Maps one RanobeDB book record to the common metadata form. `book_to_metadata` first picks a
 * release, English if there is one, and that choice then steers title, description, language,
 * publisher, date and ISBN, with the book's own fields as fallback for several of them. Authors
 * come from the editions, while genres and volume position come from the series. The code does no
 * I/O and keeps no state between calls.
 */
#include "metadata/providers/ranobedb/ranobedb.hpp"

#include "metadata/utils/utils.hpp"
#include "platform/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <unordered_set>

namespace folioark::metadata::providers::ranobedb {

namespace {

bool iequals_ascii(std::string_view a, std::string_view b) {
    // The size test comes first because this form of std::equal reads as many characters from `b`
    // as `a` has. Only A to Z are folded; other bytes must be identical.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

}  // namespace

std::optional<std::string> prefer_romaji(const std::optional<std::string>& romaji, const std::optional<std::string>& other) {
    if (romaji && !utils::is_blank(*romaji)) return romaji;
    if (other && !utils::is_blank(*other)) return other;
    return romaji;
}

std::optional<std::string> title_case(const TagEntry& tag) {
    if (!tag.name) return std::nullopt;
    return utils::title_case_words(*tag.name);
}

std::optional<std::string> release_date_text(std::int64_t v) {
    if (v < 1) return std::nullopt;
    // Shorter numbers are padded to eight digits with the first month or day: 2021 becomes
    // 20210101 and 202107 becomes 20210701. The digits then split as 20210715 into year 2021,
    // month 7, day 15.
    if (v < 9999) {
        v = v * 10000 + 101;
    } else if (v < 999999) {
        v = v * 100 + 1;
    }
    const auto month = static_cast<unsigned>((v / 100) % 100);
    const auto day = static_cast<unsigned>(v % 100);
    // Rejects numbers that only look like dates: 99999999 gives month 99. Zero months or days and
    // dates such as 20210230 get past this test and are caught by `date.ok()`.
    if (month > 12 || day > 31) return std::nullopt;
    const std::int64_t year = v / 10000;
    if (year < 1 || year > 9999) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(year)), std::chrono::month(month),
                                           std::chrono::day(day)};
    if (!date.ok()) return std::nullopt;
    return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

FetchedMetadata book_to_metadata(BookDetail book, std::string_view image_base) {
    FetchedMetadata m;
    m.ranobedb_id = std::to_string(book.id);

    // Points into `book.releases`, so `book` must not be moved from or have its releases changed
    // while `chosen` is in use. It stays null when there are no releases; otherwise the first
    // English one wins, or else the first listed.
    const Release* chosen = nullptr;
    if (book.releases && !book.releases->empty()) {
        for (const auto& r : *book.releases) {
            if (r.lang && iequals_ascii(*r.lang, "en")) {
                chosen = &r;
                break;
            }
        }
        if (!chosen) chosen = &book.releases->front();
    }
    // The release's language takes precedence because the title comes from the release as well. It
    // also decides the description fallback and which publisher matches.
    const std::optional<std::string> raw_language = (chosen && chosen->lang) ? chosen->lang : book.lang;

    m.title = chosen ? prefer_romaji(chosen->romaji, chosen->title) : prefer_romaji(book.romaji, book.title);

    if (chosen && chosen->description && !utils::is_blank(*chosen->description)) {
        m.description = chosen->description;
    } else if (raw_language && iequals_ascii(*raw_language, "ja")) {
        m.description = book.description_ja;
    } else {
        m.description = book.description;
    }

    // The two parts are joined as they are, so `image_base` must already end in "/".
    if (book.image && book.image->filename) m.thumbnail_url = std::string(image_base) + *book.image->filename;

    if (book.editions) {
        // An author usually recurs across editions. The set filters repeats, while the vector
        // keeps the order of first appearance.
        std::unordered_set<std::string> listed;
        for (const auto& edition : *book.editions) {
            if (!edition.staff) continue;
            for (const auto& entry : *edition.staff) {
                if (entry.role_type != "author") continue;
                auto name = prefer_romaji(entry.romaji, entry.name);
                if (!name) continue;
                if (listed.insert(*name).second) m.authors.push_back(*name);
            }
        }
    }

    if (book.series) {
        if (book.series->tags) {
            for (const auto& tag : *book.series->tags) {
                if (tag.ttype != "genre") continue;
                if (auto label = title_case(tag)) m.categories.push_back(*label);
            }
        }
        m.series_name = book.series->title;
        if (book.series->books && !book.series->books->empty()) {
            const auto& refs = *book.series->books;
            // The volume number is the book's position in the series list, not a field of the
            // record: third of five gives number 3 and total 5. A book missing from the list gets
            // neither, though the series name is still set.
            for (std::size_t i = 0; i < refs.size(); ++i) {
                if (refs[i].id && *refs[i].id == book.id) {
                    m.series_number = static_cast<double>(i + 1);
                    m.series_total = static_cast<std::int32_t>(refs.size());
                    break;
                }
            }
        }
    }

    if (book.publishers && raw_language) {
        for (const auto& p : *book.publishers) {
            if (p.lang && iequals_ascii(*p.lang, *raw_language) && p.publisher_type == "publisher") {
                m.publisher = prefer_romaji(p.romaji, p.name);
                break;
            }
        }
    }

    // The fallback depends on whether the release has a date number at all, not on whether that
    // number reads as a date.
    const std::optional<std::int64_t> date = (chosen && chosen->release_date) ? chosen->release_date : book.c_release_date;
    if (date) m.published_date = release_date_text(*date);

    if (chosen) m.isbn13 = chosen->isbn13;
    if (raw_language) m.language = utils::normalize_language(*raw_language);
    // The score is halved, so 8.4 is stored as 4.2.
    if (book.rating && book.rating->score) m.ranobedb_rating = *book.rating->score * 0.5;

    // "Series: Subtitle" titles carry the series name again; the part after the colon is the
    // book's own subtitle.
    if (m.title && m.series_name && m.title->size() > m.series_name->size() &&
        m.title->compare(0, m.series_name->size(), *m.series_name) == 0) {
        // The search starts behind the series name, so a colon inside the name is passed over:
        // with series "Re:Zero", the title "Re:Zero: Ex" splits into "Re:Zero" and "Ex". Text
        // between name and colon stays in the title.
        const auto colon = m.title->find(':', m.series_name->size());
        if (colon != std::string::npos) {
            const std::string_view after = utils::trim(std::string_view(*m.title).substr(colon + 1));
            if (!after.empty()) {
                // `after` is a view into the title, so the subtitle must be copied before the
                // title is overwritten. If nothing but blanks follows the colon, the title is left
                // whole.
                m.subtitle = std::string(after);
                m.title = std::string(utils::trim(std::string_view(*m.title).substr(0, colon)));
            }
        }
    }
    m.provider = MetadataProvider::Ranobedb;
    return m;
}

}  // namespace folioark::metadata::providers::ranobedb
