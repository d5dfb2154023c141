#include "core/query/authors.hpp"

#include "core/error/api_error.hpp"
#include "core/query/browse.hpp"
#include "core/query/facets.hpp"
#include "platform/text/unicode.hpp"

#include <fmt/format.h>

#include <charconv>

namespace folioark::core::query {

std::optional<AuthorReadState> parse_author_read_state(std::string_view text) {
    if (text == "all-read") return AuthorReadState::AllRead;
    if (text == "in-progress") return AuthorReadState::InProgress;
    if (text == "some-read") return AuthorReadState::SomeRead;
    if (text == "unread") return AuthorReadState::NoneRead;
    return std::nullopt;
}

std::optional<std::string> AuthorStatsRow::read_library_ids(const db::Row& r, std::string_view column) {
    const int i = r.index_of(column);
    if (r.kind(i) == db::ValueKind::Integer) return std::to_string(r.integer(i));
    return r.get<std::optional<std::string>>(i);
}

AuthorStatsRow AuthorStatsRow::from_row(const db::Row& r) { return repository::fields::decode_strict<AuthorStatsRow>(r); }

namespace book_aggregates {
namespace {

constexpr std::string_view reading_states = "('READING', 'RE_READING', 'PAUSED')";
constexpr std::string_view sort_expression = "COALESCE(a.sort_name, a.name) COLLATE NOCASE";

std::optional<std::int64_t> parse_i64(std::string_view s) {
    std::string_view digits = s;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::string text(s.front() == '+' ? s.substr(1) : s);
    std::int64_t out = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return out;
}

std::string read_state_condition(AuthorReadState state) {
    switch (state) {
        case AuthorReadState::AllRead: return "(book_count > 0 AND read_count = book_count)";
        case AuthorReadState::InProgress: return "(NOT (book_count > 0 AND read_count = book_count) AND reading_count > 0)";
        case AuthorReadState::SomeRead:
            return "(NOT (book_count > 0 AND read_count = book_count) AND reading_count = 0 AND read_count > 0)";
        case AuthorReadState::NoneRead: return "(reading_count = 0 AND read_count = 0)";
    }
    return "1 = 1";
}

std::string where_of(const std::vector<std::string>& conditions) {
    return conditions.empty() ? std::string() : "WHERE " + join(conditions, " AND ");
}

}  // namespace

std::unordered_map<std::int64_t, AuthorSummaryRow> author_rows_by_id(const std::vector<AuthorStatsRow>& rows) {
    std::unordered_map<std::int64_t, AuthorSummaryRow> out;
    for (const auto& r : rows) {
        AuthorSummaryRow s;
        s.id = r.id;
        s.name = r.name;
        s.sort_name = r.sort_name;
        s.asin = r.asin;
        s.book_count = r.book_count;
        s.read_count = r.read_count;
        s.reading_count = r.reading_count;
        s.series_count = r.series_count;
        s.latest_added_on = r.latest_added_on;
        s.last_read_time = r.last_read_time;
        s.avg_personal_rating = r.avg_personal_rating;
        if (r.library_ids) {
            std::string_view rest = *r.library_ids;
            while (true) {
                const std::size_t comma = rest.find(',');
                if (const auto id = parse_i64(rest.substr(0, comma))) s.library_ids.push_back(*id);
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
        }
        out[r.id] = std::move(s);
    }
    return out;
}

bool author_has_visible_book(db::Connection& conn, const BrowseContext& ctx, std::int64_t author_id) {
    BrowseFilter f = book_browse::visible_books_filter(conn, ctx);
    f.conditions.emplace_back("b.id IN (SELECT am.book_id FROM book_metadata_author_mapping am WHERE am.author_id = ?)");
    f.binds.emplace_back(author_id);
    return book_browse::count_where(conn, f) > 0;
}

AuthorListPage list_author_ids(db::Connection& conn, const BrowseContext& ctx, const AuthorListQuery& query) {
    // 1. Sort key, checked before anything runs.
    std::string_view sort = query.sort ? text::trim(*query.sort) : std::string_view{};
    if (sort.empty()) sort = "name";
    bool descending = false;
    if (sort.front() == '-') {
        descending = true;
        sort.remove_prefix(1);
    }
    if (sort != "name" && sort != "addedOn" && sort != "matched" && sort != "bookCount" && sort != "lastReadTime") {
        throw ApiError::bad_request(fmt::format("Unknown sort key: {}", sort));
    }
    const std::string_view direction = descending ? "DESC" : "ASC";

    // 2. Book scope.
    const BrowseFilter scope = book_browse::visible_books_filter(conn, ctx);
    const std::string scope_text = join(scope.conditions, " AND ");
    const std::string progress_join =
        fmt::format("LEFT JOIN user_book_progress ubp ON b.id = ubp.book_id AND ubp.user_id = {}", ctx.user_id);

    // 3. Author conditions.
    std::vector<std::string> author_conditions;
    std::vector<SqlBind> author_binds;
    if (query.name) {
        check_search_text(*query.name);
        const std::string_view trimmed = text::trim(*query.name);
        if (!trimmed.empty()) {
            author_conditions.emplace_back("a.name LIKE ? ESCAPE '\\'");
            author_binds.emplace_back(fmt::format("%{}%", escape_like(trimmed)));
        }
    }
    if (query.matched) {
        author_conditions.emplace_back(*query.matched ? "a.asin IS NOT NULL AND TRIM(a.asin) != ''"
                                                      : "(a.asin IS NULL OR TRIM(a.asin) = '')");
    }
    if (query.include_ids) {
        if (query.include_ids->empty()) author_conditions.emplace_back("1 = 0");
        else author_conditions.push_back(id_in_list("a.id", *query.include_ids, false, author_binds));
    }
    if (query.exclude_ids && !query.exclude_ids->empty()) {
        author_conditions.push_back(id_in_list("a.id", *query.exclude_ids, true, author_binds));
    }

    // 4-6. The page of ids and the total.
    const bool plain = query.include_empty && !query.library_id && !query.min_books && !query.max_books &&
                       !query.category && !query.read_state && (sort == "name" || sort == "matched");
    std::vector<std::int64_t> ids;
    std::int64_t total = 0;
    if (plain) {
        const std::string where = where_of(author_conditions);
        total = fetch_count(conn, fmt::format("SELECT COUNT(*) FROM author a {}", where), author_binds);
        const std::string order =
            sort == "name" ? fmt::format("{} {}", sort_expression, direction)
                           : fmt::format("(a.asin IS NOT NULL AND TRIM(a.asin) != '') {}, {} ASC", direction, sort_expression);
        std::vector<SqlBind> binds = author_binds;
        binds.emplace_back(query.limit);
        binds.emplace_back(query.offset);
        ids = fetch_rows<std::int64_t>(conn, fmt::format("SELECT a.id FROM author a {} ORDER BY {} LIMIT ? OFFSET ?", where, order),
                                       binds);
    } else {
        std::vector<std::string> outer = author_conditions;
        std::vector<SqlBind> outer_binds = author_binds;
        if (query.library_id) {
            outer.emplace_back("EXISTS (SELECT 1 FROM scoped s2 WHERE s2.author_id = a.id AND s2.library_id = ?)");
            outer_binds.emplace_back(*query.library_id);
        }
        if (query.category && !text::trim(*query.category).empty()) {
            outer.emplace_back(
                "EXISTS (SELECT 1 FROM scoped s2 JOIN book_metadata_category_mapping cm ON cm.book_id = s2.book_id JOIN "
                "category c ON c.id = cm.category_id WHERE s2.author_id = a.id AND c.name = ? COLLATE NOCASE)");
            outer_binds.emplace_back(std::string(text::trim(*query.category)));
        }
        std::vector<std::string> having;
        if (!query.include_empty) having.emplace_back("book_count > 0");
        if (query.min_books) having.push_back(fmt::format("book_count >= {}", *query.min_books));
        if (query.max_books) having.push_back(fmt::format("book_count <= {}", *query.max_books));
        if (query.read_state) having.push_back(read_state_condition(*query.read_state));
        std::string order;
        if (sort == "name") order = fmt::format("sort_key {}", direction);
        else if (sort == "bookCount") order = fmt::format("book_count {}, sort_key ASC", direction);
        else if (sort == "addedOn") order = fmt::format("latest_added_on {}, sort_key ASC", direction);
        else if (sort == "matched") order = fmt::format("matched {}, sort_key ASC", direction);
        else order = fmt::format("last_read_time {}, sort_key ASC", direction);
        const bool with_progress = query.read_state || sort == "lastReadTime";
        const std::string sql = fmt::format(
            "WITH scoped AS (SELECT am.author_id, b.id AS book_id, b.library_id, b.added_on, {} AS read_status, {} AS "
            "last_read_time {} {} JOIN book_metadata_author_mapping am ON am.book_id = b.id WHERE {}), grouped AS (SELECT "
            "a.id, COALESCE(a.sort_name, a.name) COLLATE NOCASE AS sort_key, (a.asin IS NOT NULL AND TRIM(a.asin) != '') AS "
            "matched, COUNT(s.book_id) AS book_count, SUM(CASE WHEN s.read_status = 'READ' THEN 1 ELSE 0 END) AS read_count, "
            "SUM(CASE WHEN s.read_status IN {} THEN 1 ELSE 0 END) AS reading_count, MAX(s.added_on) AS latest_added_on, "
            "MAX(s.last_read_time) AS last_read_time FROM author a LEFT JOIN scoped s ON s.author_id = a.id {} GROUP BY "
            "a.id {}) SELECT id, COUNT(*) OVER () AS total FROM grouped ORDER BY {} LIMIT ? OFFSET ?",
            with_progress ? "ubp.read_status" : "NULL", with_progress ? "ubp.last_read_time" : "NULL",
            book_browse::from_clause(scope.conditions), with_progress ? progress_join : "", scope_text, reading_states,
            where_of(outer), having.empty() ? std::string() : "HAVING " + join(having, " AND "), order);
        std::vector<SqlBind> binds = scope.binds;
        binds.insert(binds.end(), outer_binds.begin(), outer_binds.end());
        binds.emplace_back(query.limit);
        binds.emplace_back(query.offset);
        for (const auto& [id, window_total] : fetch_rows<std::tuple<std::int64_t, std::int64_t>>(conn, sql, binds)) {
            if (ids.empty()) total = window_total;
            ids.push_back(id);
        }
    }
    AuthorListPage page;
    page.total = total;
    if (ids.empty()) return page;

    // The books of the page's authors, read from the authors' side: CROSS JOIN keeps the mapping
    // the outer loop. Left to itself, with a library in the scope the planner walks the library's
    // books and looks each one up against every listed author, which for a whole list of 20,000
    // authors over 100,000 books never ends within a query's time.
    constexpr std::string_view authors_books =
        "FROM book_metadata_author_mapping am CROSS JOIN book b ON b.id = am.book_id JOIN book_metadata bm ON b.id = "
        "bm.book_id";

    // 8. Summaries of the page's authors. A page may be as long as the caller asks, so the id
    // lists go through id_in_list and never run past the parameter limit.
    std::vector<SqlBind> binds;
    const std::string first_list = id_in_list("am.author_id", ids, false, binds);
    binds.insert(binds.end(), scope.binds.begin(), scope.binds.end());
    const std::string second_list = id_in_list("a.id", ids, false, binds);
    const auto stats = fetch_rows<AuthorStatsRow>(
        conn,
        fmt::format(
            "WITH scoped AS (SELECT am.author_id, b.id AS book_id, b.library_id, b.added_on, bm.series_name, "
            "ubp.read_status, ubp.last_read_time, ubp.personal_rating {} {} WHERE {} AND {}) SELECT a.id, a.name, "
            "a.sort_name, a.asin, "
            "COUNT(s.book_id) AS book_count, SUM(CASE WHEN s.read_status = 'READ' THEN 1 ELSE 0 END) AS read_count, "
            "SUM(CASE WHEN s.read_status IN {} THEN 1 ELSE 0 END) AS reading_count, COUNT(DISTINCT CASE WHEN s.series_name "
            "IS NOT NULL AND TRIM(s.series_name) != '' THEN s.series_name END) AS series_count, GROUP_CONCAT(DISTINCT "
            "s.library_id) AS library_ids, MAX(s.added_on) AS latest_added_on, MAX(s.last_read_time) AS last_read_time, "
            "AVG(s.personal_rating) AS avg_personal_rating FROM author a LEFT JOIN scoped s ON s.author_id = a.id WHERE "
            "{} GROUP BY a.id",
            authors_books, progress_join, first_list, scope_text, reading_states, second_list),
        binds);
    auto by_id = author_rows_by_id(stats);

    // 9. The ten most frequent categories of each author's counted books.
    std::vector<SqlBind> category_binds;
    const std::string category_list = id_in_list("am.author_id", ids, false, category_binds);
    category_binds.insert(category_binds.end(), scope.binds.begin(), scope.binds.end());
    const auto categories = fetch_rows<std::tuple<std::int64_t, std::string>>(
        conn,
        fmt::format("SELECT am.author_id, c.name {} JOIN book_metadata_category_mapping cm ON cm.book_id = b.id JOIN "
                    "category c ON c.id = cm.category_id WHERE {} AND {} GROUP BY am.author_id, c.name ORDER BY "
                    "am.author_id, COUNT(*) DESC, c.name",
                    authors_books, category_list, scope_text),
        category_binds);
    for (const auto& [author_id, name] : categories) {
        const auto it = by_id.find(author_id);
        if (it != by_id.end() && it->second.categories.size() < 10) it->second.categories.push_back(name);
    }

    // 10. Page order.
    for (const auto id : ids) {
        const auto it = by_id.find(id);
        if (it != by_id.end()) page.authors.push_back(std::move(it->second));
    }
    return page;
}

}  // namespace book_aggregates
}  // namespace folioark::core::query
