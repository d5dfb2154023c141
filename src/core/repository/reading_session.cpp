/*
 * Parses session timestamps into one UTC form and stores, extends and queries reading sessions.
 * The parser consumes its text strictly from left to right, checks the ranges, and then yields
 * both a fixed-width text and the milliseconds since 1970. Creating and extending a session pass
 * through kept::write with the size kinds of their free texts, and the SQL runs in the lambda on
 * the connection handed to it. The queries for a book filter by user as well as by book.
 */
#include "core/repository/reading_session.hpp"

#include "core/repository/kept.hpp"
#include "core/repository/row_fields.hpp"

#include <fmt/format.h>

#include <chrono>

namespace folioark::core::repository {

namespace {

// Reads fixed-width decimal fields and single characters off the front of a text.
class TimeText {
public:
    // Holds a view and copies nothing, so the text has to outlive the parser.
    explicit TimeText(std::string_view text) : rest_(text) {}
    // Takes exactly `width` digits, so "7" fails where "07" gives 7. On failure neither the text
    // nor `out` changes. The widths used here are 2 and 4, far from overflowing an int.
    bool number(std::size_t width, int& out) {
        if (rest_.size() < width) return false;
        int value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            const char c = rest_[i];
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        rest_.remove_prefix(width);
        out = value;
        return true;
    }
    // Consumes the character just when it matches, which lets callers try alternatives one after
    // another.
    bool take(char c) {
        if (rest_.empty() || rest_.front() != c) return false;
        rest_.remove_prefix(1);
        return true;
    }
    // "." and one or more digits; the first three are the milliseconds, the rest are dropped.
    bool fraction(int& millis) {
        // The fraction is optional: without a point this succeeds and leaves `millis` at the
        // caller's value.
        if (!take('.')) return true;
        std::size_t digits = 0;
        millis = 0;
        while (!rest_.empty() && rest_.front() >= '0' && rest_.front() <= '9') {
            if (digits < 3) millis = millis * 10 + (rest_.front() - '0');
            ++digits;
            rest_.remove_prefix(1);
        }
        // Scales short fractions up: ".5" reads as 5 and becomes 500, ".25" becomes 250, while
        // ".1239" already has three digits and stays 123. A point with no digit after it is
        // refused by the return below.
        for (std::size_t d = digits; d < 3; ++d) millis *= 10;
        return digits > 0;
    }
    bool done() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

}  // namespace

// Accepts a date and time with optional seconds, fraction and zone, and gives nothing for any
// other shape. Fields are parsed first, checked for range next, and shifted to UTC last.
std::optional<SessionTime> session_time(std::string_view text) {
    using namespace std::chrono;
    TimeText t(text);
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    if (!t.number(4, y) || !t.take('-') || !t.number(2, mo) || !t.take('-') || !t.number(2, d)) return std::nullopt;
    if (!t.take('T') && !t.take(' ')) return std::nullopt;
    if (!t.number(2, h) || !t.take(':') || !t.number(2, mi)) return std::nullopt;
    // A fraction is looked for only after seconds, so "10:30.5" fails below, where its point is no
    // valid zone.
    if (t.take(':') && (!t.number(2, s) || !t.fraction(ms))) return std::nullopt;
    int offset_minutes = 0;
    // A text that ends here has no zone and is taken as UTC, with the offset left at 0.
    if (!t.done()) {
        if (t.take('Z')) {
        } else {
            // A sign of 0 means neither plus nor minus followed, which is refused. "+02:30" gives
            // 150 minutes and "-05:00" gives -300.
            const int sign = t.take('+') ? 1 : t.take('-') ? -1 : 0;
            int oh = 0, om = 0;
            if (sign == 0 || !t.number(2, oh) || !t.take(':') || !t.number(2, om) || oh > 23 || om > 59) return std::nullopt;
            offset_minutes = sign * (oh * 60 + om);
        }
        if (!t.done()) return std::nullopt;
    }
    const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // Has to precede the conversion, which needs a real calendar date: 2023-02-29 stops here. Hour
    // 24 and a leap second written as 60 are refused too.
    if (!date.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
    // Local time is ahead of UTC for a positive offset, so the offset is subtracted:
    // 2024-01-01T01:30+02:00 becomes 2023-12-31T23:30Z.
    const sys_time<milliseconds> at =
        sys_days{date} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms} - minutes{offset_minutes};
    // floor goes to the start of the day even before 1970, where plain truncation would round
    // towards the epoch and leave a negative time of day.
    const year_month_day utc{floor<days>(at)};
    // Checked again after the shift, which can leave the four-digit range: 0000-01-01T00:00+01:00
    // falls in year -1. With the year held to four digits, the texts sort in the same order as the
    // moments they name.
    if (utc.year() < year{0} || utc.year() > year{9999}) return std::nullopt;
    const auto since_midnight = at - floor<days>(at);
    const hh_mm_ss<milliseconds> clock{since_midnight};
    SessionTime out;
    out.text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(utc.year()),
                           static_cast<unsigned>(utc.month()), static_cast<unsigned>(utc.day()), clock.hours().count(),
                           clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
    out.unix_millis = at.time_since_epoch().count();
    return out;
}

ReadingSessionRow ReadingSessionRow::from_row(const db::Row& r) {
    return fields::decode_strict<ReadingSessionRow>(r);
}

namespace reading_session {

void create(db::Connection& c, const NewReadingSession& s) {
    namespace size = users::size;
    kept::write(c, users::kind::reading_sessions, s.user_id,
                {{size::reading_session_start_location, s.start_location},
                 {size::reading_session_end_location, s.end_location},
                 {size::reading_session_duration_formatted, s.duration_formatted}},
                [&](db::Connection& w) {
                    // Values are bound by position, so the twelve columns, question marks and
                    // arguments have to stay in the same order.
                    w.execute(
                        "INSERT INTO reading_sessions (user_id, book_id, book_type, start_time, end_time, "
                        "duration_seconds, duration_formatted, start_progress, end_progress, progress_delta, "
                        "start_location, end_location) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        s.user_id, s.book_id, s.book_type, s.start_time, s.end_time, s.duration_seconds,
                        s.duration_formatted, s.start_progress, s.end_progress, s.progress_delta, s.start_location,
                        s.end_location);
                });
}

std::vector<ReadingSessionRow> find_for_book(db::Connection& c, std::int64_t user_id, std::int64_t book_id,
                                             std::int64_t limit, std::int64_t offset) {
    // Latest start first; a limit of 20 with an offset of 40 returns the 41st to the 60th session.
    return c.fetch_all<ReadingSessionRow>(
        "SELECT * FROM reading_sessions WHERE user_id = ? AND book_id = ? ORDER BY start_time DESC LIMIT ? OFFSET ?",
        user_id, book_id, limit, offset);
}

std::vector<std::int64_t> ids_for_book(db::Connection& c, std::int64_t user_id, std::int64_t book_id, std::int64_t limit,
                                       std::int64_t offset) {
    // Uses the filter and order of find_for_book(), so the two should change together if their
    // pages are to correspond.
    return c.fetch_all<std::int64_t>(
        "SELECT id FROM reading_sessions WHERE user_id = ? AND book_id = ? ORDER BY start_time DESC LIMIT ? OFFSET ?",
        user_id, book_id, limit, offset);
}

std::optional<ReadingSessionRow> find_for_book_by_id(db::Connection& c, std::int64_t user_id, std::int64_t book_id,
                                                     std::int64_t id) {
    // The id alone would identify the row; the other two conditions make another user's or another
    // book's session come back as nothing.
    return c.fetch_optional<ReadingSessionRow>("SELECT * FROM reading_sessions WHERE id = ? AND user_id = ? AND book_id = ?",
                                               id, user_id, book_id);
}

std::int64_t count_for_book(db::Connection& c, std::int64_t user_id, std::int64_t book_id) {
    // COUNT(*) yields a row even when no session matches, so fetch_one gets 0 in that case.
    return c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM reading_sessions WHERE user_id = ? AND book_id = ?",
                                     user_id, book_id);
}

std::optional<ReadingSessionRow> find_last_for_book(db::Connection& c, std::int64_t user_id, std::int64_t book_id) {
    // Last means latest to end, not latest to start: a session from 9:00 to 11:00 wins over one
    // from 10:00 to 10:30. Equal end times go to the higher id.
    return c.fetch_optional<ReadingSessionRow>(
        "SELECT * FROM reading_sessions WHERE user_id = ? AND book_id = ? ORDER BY end_time DESC, id DESC LIMIT 1",
        user_id, book_id);
}

// Overwrites the end of a session and leaves its start time, start progress and start location
// alone. Duration and progress delta replace the stored values and are not added to them, so they
// must cover the whole session: 600 stored seconds and 300 more are passed as 900.
void extend(db::Connection& c, std::int64_t user_id, std::int64_t session_id, const SessionExtension& e) {
    namespace size = users::size;
    kept::write(c, users::kind::reading_sessions, user_id,
                {{size::reading_session_end_location, e.end_location},
                 {size::reading_session_duration_formatted, e.duration_formatted}},
                [&](db::Connection& w) {
                    w.execute(
                        "UPDATE reading_sessions SET end_time = ?, duration_seconds = ?, duration_formatted = ?, "
                        "end_progress = ?, progress_delta = ?, end_location = ? WHERE id = ?",
                        e.end_time, e.duration_seconds, e.duration_formatted, e.end_progress, e.progress_delta,
                        e.end_location, session_id);
                });
}

}  // namespace reading_session
}  // namespace folioark::core::repository
