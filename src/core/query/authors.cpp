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

namespace {

// The author sort key, the index that holds it in order, and the author conditions of a query.
constexpr std::string_view sort_key_expr = "COALESCE(a.sort_name, a.name)";
constexpr std::string_view sort_index = "idx_author_sort_order";

// Per-author figures over the counted books, as correlated subqueries read from the authors'
// side: a walk of the authors in order computes them author by author, never grouping the
// list.
struct AuthorFigures {
    std::string books_from;     // "FROM ... WHERE am.author_id = a.id AND {scope}"
    std::string progress_from;  // the same with the user's progress joined
    std::vector<SqlBind> binds;  // the scope binds of one use of either
};

AuthorFigures figures_of(const BrowseFilter& scope, std::int64_t user_id) {
    const std::string joins = book_browse::from_clause(scope.conditions).find("bm") != std::string::npos
                                  ? " JOIN book_metadata bm ON b.id = bm.book_id"
                                  : "";
    const std::string where = scope.conditions.empty() ? "" : " AND " + join(scope.conditions, " AND ");
    AuthorFigures f;
    f.books_from = fmt::format("FROM book_metadata_author_mapping am CROSS JOIN book b ON b.id = am.book_id{} WHERE "
                               "am.author_id = a.id{}",
                               joins, where);
    f.progress_from = fmt::format(
        "FROM book_metadata_author_mapping am CROSS JOIN book b ON b.id = am.book_id{} LEFT JOIN user_book_progress ubp "
        "ON b.id = ubp.book_id AND ubp.user_id = {} WHERE am.author_id = a.id{}",
        joins, user_id, where);
    f.binds = scope.binds;
    return f;
}

// A text of SQL with the binds of its "?" markers in order.
struct Sql {
    std::string text;
    std::vector<SqlBind> binds;
};

Sql scalar(const AuthorFigures& f, std::string_view select, bool progress, std::string_view more = {}) {
    return {fmt::format("(SELECT {} {}{})", select, progress ? f.progress_from : f.books_from, more), f.binds};
}

// The value an author is placed by in a sort other than by name, read as it comes.
struct SortValue {
    std::optional<std::int64_t> number;
    std::optional<std::string> text;
};

}  // namespace

namespace {

AuthorIdPage author_page_ids(db::Connection& conn, const BrowseContext& ctx, const AuthorListQuery& query) {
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
    const AuthorFigures figures = figures_of(scope, ctx.user_id);

    // 3. Author conditions, then the conditions on the counted books, in the order of their binds.
    std::vector<std::string> filters;
    std::vector<SqlBind> filter_binds;
    const auto add = [&](const Sql& sql) {
        filters.push_back(sql.text);
        filter_binds.insert(filter_binds.end(), sql.binds.begin(), sql.binds.end());
    };
    if (query.name) {
        check_search_text(*query.name);
        const std::string_view trimmed = text::trim(*query.name);
        if (!trimmed.empty()) add({"a.name LIKE ? ESCAPE '\\'", {fmt::format("%{}%", escape_like(trimmed))}});
    }
    if (query.matched) {
        add({*query.matched ? "a.asin IS NOT NULL AND TRIM(a.asin) != ''" : "(a.asin IS NULL OR TRIM(a.asin) = '')", {}});
    }
    if (query.include_ids) {
        if (query.include_ids->empty()) add({"1 = 0", {}});
        else {
            Sql in;
            in.text = id_in_list("a.id", *query.include_ids, false, in.binds);
            add(in);
        }
    }
    if (query.exclude_ids && !query.exclude_ids->empty()) {
        Sql in;
        in.text = id_in_list("a.id", *query.exclude_ids, true, in.binds);
        add(in);
    }

    // 4. The plain plan lists authors whatever their books; the grouped one judges each author
    // by its counted books.
    const bool plain = query.include_empty && !query.library_id && !query.min_books && !query.max_books &&
                       !query.category && !query.read_state && (sort == "name" || sort == "matched");
    const Sql book_count = scalar(figures, "COUNT(*)", false);
    const Sql read_count = scalar(figures, "COUNT(*)", true, " AND ubp.read_status = 'READ'");
    const Sql reading_count = scalar(figures, "COUNT(*)", true, fmt::format(" AND ubp.read_status IN {}", reading_states));
    if (!plain) {
        if (query.library_id) {
            Sql in = scalar(figures, "1", false, " AND b.library_id = ?");
            in.text = "EXISTS " + in.text;
            in.binds.emplace_back(*query.library_id);
            add(in);
        }
        if (query.category && !text::trim(*query.category).empty()) {
            Sql in = scalar(figures, "1", false,
                            " AND EXISTS (SELECT 1 FROM book_metadata_category_mapping cm JOIN category c ON c.id = "
                            "cm.category_id WHERE cm.book_id = b.id AND c.name = ? COLLATE NOCASE)");
            in.text = "EXISTS " + in.text;
            in.binds.emplace_back(std::string(text::trim(*query.category)));
            add(in);
        }
        if (!query.include_empty) {
            Sql any = scalar(figures, "1", false);
            any.text = "EXISTS " + any.text;
            add(any);
        }
        const auto counted = [&](const Sql& figure, std::string_view test) {
            add({fmt::format("{} {}", figure.text, test), figure.binds});
        };
        if (query.min_books) counted(book_count, fmt::format(">= {}", *query.min_books));
        if (query.max_books) counted(book_count, fmt::format("<= {}", *query.max_books));
        if (query.read_state) {
            // The reading states over the counted books, as the author list shows them.
            switch (*query.read_state) {
                case AuthorReadState::AllRead:
                    counted(book_count, "> 0");
                    add({fmt::format("{} = {}", read_count.text, book_count.text), [&] {
                             auto b = read_count.binds;
                             b.insert(b.end(), book_count.binds.begin(), book_count.binds.end());
                             return b;
                         }()});
                    break;
                case AuthorReadState::InProgress:
                case AuthorReadState::SomeRead: {
                    Sql all_read{fmt::format("NOT ({} > 0 AND {} = {})", book_count.text, read_count.text, book_count.text),
                                 book_count.binds};
                    all_read.binds.insert(all_read.binds.end(), read_count.binds.begin(), read_count.binds.end());
                    all_read.binds.insert(all_read.binds.end(), book_count.binds.begin(), book_count.binds.end());
                    add(all_read);
                    if (*query.read_state == AuthorReadState::InProgress) {
                        counted(reading_count, "> 0");
                    } else {
                        counted(reading_count, "= 0");
                        counted(read_count, "> 0");
                    }
                    break;
                }
                case AuthorReadState::NoneRead:
                    counted(reading_count, "= 0");
                    counted(read_count, "= 0");
                    break;
            }
        }
    }
    const std::string where = filters.empty() ? std::string() : "WHERE " + join(filters, " AND ");

    // 5. The page's ids. By name, a walk of the sort index that stops after the page; by
    // anything else, one walk of every listed author in name order holding its sort value and
    // its place (a few dozen bytes an author, never its texts), sorted stably, so that equal
    // values keep the name order.
    std::vector<std::int64_t> ids;
    std::int64_t total = 0;
    const std::string walk_order = fmt::format("{} COLLATE NOCASE, a.id", sort_key_expr);
    if (sort == "name") {
        std::vector<SqlBind> page_binds = filter_binds;
        page_binds.emplace_back(query.limit);
        page_binds.emplace_back(query.offset);
        ids = fetch_rows<std::int64_t>(
            conn,
            fmt::format("SELECT a.id FROM author a INDEXED BY {} {} ORDER BY {} COLLATE NOCASE {}, a.id {} LIMIT ? OFFSET ?",
                        sort_index, where, sort_key_expr, direction, direction),
            page_binds);
        // The grouped plan counts what its page found: a page past the end counts nothing.
        if (plain || !ids.empty())
            total = fetch_count_remembered(conn, fmt::format("SELECT COUNT(*) FROM author a {}", where), filter_binds);
    } else {
        Sql value;
        bool is_text = false;
        if (sort == "bookCount") {
            value = book_count;
        } else if (sort == "matched") {
            value = {"(a.asin IS NOT NULL AND TRIM(a.asin) != '')", {}};
        } else if (sort == "addedOn") {
            value = scalar(figures, "MAX(b.added_on)", false);
            is_text = true;
        } else {
            value = scalar(figures, "MAX(ubp.last_read_time)", true);
            is_text = true;
        }
        std::vector<SqlBind> walk_binds = value.binds;
        walk_binds.insert(walk_binds.end(), filter_binds.begin(), filter_binds.end());
        auto st = conn.prepare(fmt::format("SELECT a.id, {} FROM author a INDEXED BY {} {} ORDER BY {}", value.text,
                                           sort_index, where, walk_order));
        bind_list(*st, walk_binds);
        struct Placed {
            SortValue value;
            std::int64_t id = 0;
        };
        std::vector<Placed> placed;
        while (st->step()) {
            const auto row = st->row();
            Placed p;
            p.id = row.get<std::int64_t>(0);
            if (is_text) p.value.text = row.get<std::optional<std::string>>(1);
            else p.value.number = row.get<std::optional<std::int64_t>>(1);
            placed.push_back(std::move(p));
        }
        // SQLite's order: NULL first ascending, last descending; the name order breaks ties.
        const auto less = [](const SortValue& x, const SortValue& y) {
            if (x.text || y.text) return x.text < y.text;
            return x.number < y.number;
        };
        std::stable_sort(placed.begin(), placed.end(), [&](const Placed& x, const Placed& y) {
            return descending ? less(y.value, x.value) : less(x.value, y.value);
        });
        const auto count = static_cast<std::int64_t>(placed.size());
        for (std::int64_t i = query.offset; i < count && i - query.offset < query.limit; ++i)
            ids.push_back(placed[static_cast<std::size_t>(i)].id);
        if (plain || !ids.empty()) total = count;
    }
    return {std::move(ids), total};
}

}  // namespace

AuthorListPage list_author_ids(db::Connection& conn, const BrowseContext& ctx, const AuthorListQuery& query) {
    auto [ids, total] = author_page_ids(conn, ctx, query);
    AuthorListPage page;
    page.total = total;
    if (!ids.empty()) page.authors = author_summaries(conn, ctx, ids);
    return page;
}

AuthorIdPage list_author_page_ids(db::Connection& conn, const BrowseContext& ctx, const AuthorListQuery& query) {
    return author_page_ids(conn, ctx, query);
}

std::vector<AuthorSummaryRow> author_summaries(db::Connection& conn, const BrowseContext& ctx,
                                               std::span<const std::int64_t> ids) {
    std::vector<AuthorSummaryRow> out;
    if (ids.empty()) return out;
    const BrowseFilter scope = book_browse::visible_books_filter(conn, ctx);
    const std::string scope_text = join(scope.conditions, " AND ");
    const std::string progress_join =
        fmt::format("LEFT JOIN user_book_progress ubp ON b.id = ubp.book_id AND ubp.user_id = {}", ctx.user_id);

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
        if (it != by_id.end()) out.push_back(std::move(it->second));
    }
    return out;
}

std::vector<AuthorListRow> author_list_step(db::Connection& conn, const BrowseContext& ctx, bool include_empty,
                                            const std::optional<AuthorListCursor>& after, std::size_t count) {
    const BrowseFilter scope = book_browse::visible_books_filter(conn, ctx);
    const AuthorFigures figures = figures_of(scope, ctx.user_id);
    std::vector<AuthorListRow> out;
    // Reads the authors that pass `where` (with its binds) in the list's order until the step is
    // full. Each is a seek into the sort index: a cursor resumes as (the authors of its key after
    // its id) then (the keys after its own), so many authors of one key (sort names are cut to
    // 255 characters) are passed once, never walked again by every step.
    // `order` is the index's own order over what `where` leaves: where the key is one, by id
    // alone, which the planner then reads from the index rather than sorting the key's authors.
    const auto read = [&](std::string where, std::vector<SqlBind> where_binds, std::string_view order) {
        if (out.size() >= count) return;
        std::vector<SqlBind> binds = figures.binds;  // the count's, in the select list
        binds.insert(binds.end(), where_binds.begin(), where_binds.end());
        if (!include_empty) {
            where += fmt::format("{}EXISTS (SELECT 1 {})", where.empty() ? "" : " AND ", figures.books_from);
            binds.insert(binds.end(), figures.binds.begin(), figures.binds.end());
        }
        binds.emplace_back(static_cast<std::int64_t>(count - out.size()));
        auto st = conn.prepare(fmt::format(
            "SELECT a.id, a.name, a.asin, (SELECT COUNT(*) {}), {} FROM author a INDEXED BY {} {} ORDER BY {} LIMIT ?",
            figures.books_from, sort_key_expr, sort_index, where.empty() ? std::string() : "WHERE " + where, order));
        bind_list(*st, binds);
        while (st->step()) {
            const auto row = st->row();
            out.push_back({row.get<std::int64_t>(0), row.get<std::optional<std::string>>(1),
                           row.get<std::optional<std::string>>(2), row.get<std::int64_t>(3),
                           row.get<std::optional<std::string>>(4)});
        }
    };
    const std::string walk_order = fmt::format("{} COLLATE NOCASE, a.id", sort_key_expr);
    if (!after) {
        read("", {}, walk_order);
    } else if (after->sort_key) {
        read(fmt::format("{} COLLATE NOCASE = ? AND a.id > ?", sort_key_expr), {*after->sort_key, after->id}, "a.id");
        read(fmt::format("{} COLLATE NOCASE > ?", sort_key_expr), {*after->sort_key}, walk_order);
    } else {
        // Authors without any name sort first, by id.
        read(fmt::format("{} IS NULL AND a.id > ?", sort_key_expr), {after->id}, "a.id");
        read(fmt::format("{} IS NOT NULL", sort_key_expr), {}, walk_order);
    }
    return out;
}

std::int64_t author_list_total(db::Connection& conn, const BrowseContext& ctx, bool include_empty) {
    if (include_empty) return conn.fetch_one<std::int64_t>("SELECT COUNT(*) FROM author");
    const AuthorFigures figures = figures_of(book_browse::visible_books_filter(conn, ctx), ctx.user_id);
    return fetch_count_remembered(
        conn, fmt::format("SELECT COUNT(*) FROM author a WHERE EXISTS (SELECT 1 {})", figures.books_from), figures.binds);
}

}  // namespace book_aggregates
}  // namespace folioark::core::query
