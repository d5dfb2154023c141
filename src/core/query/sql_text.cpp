#include "core/query/sql_text.hpp"

#include "core/repository/placeholders.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/text/limits.hpp"

#include <fmt/format.h>

namespace folioark::core::query {

std::string placeholders(std::size_t n) { return repository::placeholders(n); }

void check_search_text(std::string_view text) {
    // SQLite's full-text query parser stops at a NUL, so the rest of the text would be lost or
    // leave a quote open; no one types one.
    if (text.find('\0') != std::string_view::npos) throw ApiError::bad_request("Search text must not contain NUL characters");
    // Bytes bound characters from above, so most texts never need the count.
    if (text.size() > max_search_chars && text::char_count(text) > max_search_chars) {
        throw ApiError::bad_request(fmt::format("Search text must be at most {} characters", max_search_chars));
    }
}

void check_search_text(const std::optional<std::string>& text) {
    if (text) check_search_text(std::string_view(*text));
}

std::string escape_like(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

void append_filter(std::vector<std::string>& conditions, std::vector<SqlBind>& binds, const SqlFilter& filter) {
    if (filter.conditions.empty()) return;
    conditions.insert(conditions.end(), filter.conditions.begin(), filter.conditions.end());
    binds.insert(binds.end(), filter.binds.begin(), filter.binds.end());
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

namespace {

// Up to this many conditions are joined as one chain; more are split in as many runs, each
// joined the same way. A chain is as deep as it is long in SQLite's expression tree, and each
// parenthesis a run opens after an operator costs SQLite's parser stack (100 entries) about
// three: splitting in eight keeps both small (5,000 conditions nest 5 levels, 40 terms deep).
constexpr std::size_t flat_terms = 8;

// Recursion as deep as the logarithm of the count, which the program's own bounds keep small.
void append_balanced(std::string& out, std::span<const std::string> parts, std::string_view separator) {
    if (parts.size() == 1) {
        out += parts.front();
        return;
    }
    out += '(';
    if (parts.size() <= flat_terms) {
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i > 0) out += separator;
            out += parts[i];
        }
    } else {
        const std::size_t n = parts.size();
        std::size_t start = 0;
        for (std::size_t run = 0; run < flat_terms; ++run) {
            const std::size_t end = n * (run + 1) / flat_terms;
            if (run > 0) out += separator;
            append_balanced(out, parts.subspan(start, end - start), separator);
            start = end;
        }
    }
    out += ')';
}

}  // namespace

std::string balanced_join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    if (!parts.empty()) append_balanced(out, parts, separator);
    return out;
}

void bind_value(db::Statement& st, int index, const SqlBind& value) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::int64_t>) st.bind_integer(index, v);
            else if constexpr (std::is_same_v<T, double>) st.bind_real(index, v);
            else st.bind_text(index, v);
        },
        value);
}

int bind_list(db::Statement& st, std::span<const SqlBind> binds) {
    int index = 1;
    for (const SqlBind& b : binds) bind_value(st, index++, b);
    return index;
}

std::int64_t fetch_count(db::Connection& conn, std::string_view sql, std::span<const SqlBind> binds) {
    auto st = conn.prepare(sql);
    bind_list(*st, binds);
    if (!st->step()) throw DatabaseError::row_not_found();
    return st->row().get<std::int64_t>(0);
}

namespace {

// A text value longer than this enters a key as its digest: the ids of a magic shelf's books
// travel as one text of up to megabytes, and the key of a count or an order read with them is
// then still short enough to keep.
constexpr std::size_t digested_text = 256;

// The statement and its values, each value tagged with its type: 1 and '1' differ.
std::string count_key(std::string_view sql, std::span<const SqlBind> binds) {
    std::string key(sql);
    for (const auto& bind : binds) {
        key += '\0';
        if (const auto* i = std::get_if<std::int64_t>(&bind)) {
            key += 'i';
            key += std::to_string(*i);
        } else if (const auto* t = std::get_if<std::string>(&bind)) {
            key += t->size() > digested_text ? 'h' : 't';
            key += std::to_string(t->size());
            key += ':';
            key += t->size() > digested_text ? crypto::sha256(*t) : *t;
        } else {
            key += 'r';
            key += fmt::format("{}", std::get<double>(bind));
        }
    }
    return key;
}

}  // namespace

bool reads_clock_or_chance(std::string_view sql) {
    std::string lowered(sql);
    for (char& c : lowered) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lowered.find("'now'") != std::string::npos || lowered.find("random(") != std::string::npos ||
           lowered.find("current_") != std::string::npos;
}

std::int64_t fetch_count_remembered(db::Connection& conn, std::string_view sql, std::span<const SqlBind> binds) {
    if (!conn.read_only() || reads_clock_or_chance(sql)) return fetch_count(conn, sql, binds);
    std::string key = count_key(sql, binds);
    if (const auto known = conn.remembered_count(key)) return *known;
    const std::int64_t count = fetch_count(conn, sql, binds);
    conn.remember_count(std::move(key), count);
    return count;
}

std::shared_ptr<const std::vector<std::int64_t>> fetch_ids_remembered(db::Connection& conn, std::string_view sql,
                                                                      std::span<const SqlBind> binds) {
    if (!conn.read_only() || reads_clock_or_chance(sql)) return nullptr;
    std::string key = count_key(sql, binds);
    if (auto known = conn.remembered_ids(key)) return known;
    auto st = conn.prepare(sql);
    bind_list(*st, binds);
    auto ids = std::make_shared<std::vector<std::int64_t>>();
    while (st->step()) ids->push_back(st->row().get<std::int64_t>(0));
    ids->shrink_to_fit();
    conn.remember_ids(std::move(key), ids);
    return ids;
}

std::map<std::int64_t, std::int64_t> fetch_id_counts(db::Connection& conn, std::string_view sql,
                                                      std::span<const SqlBind> binds) {
    auto st = conn.prepare(sql);
    bind_list(*st, binds);
    std::map<std::int64_t, std::int64_t> out;
    while (st->step()) {
        const db::Row r = st->row();
        out[r.get<std::int64_t>(0)] = r.get<std::int64_t>(1);
    }
    return out;
}

std::string id_in_list(std::string_view expr, std::span<const std::int64_t> ids, bool negate, std::vector<SqlBind>& binds) {
    const std::string_view op = negate ? "NOT IN" : "IN";
    if (ids.size() <= max_listed_ids) {
        for (const std::int64_t id : ids) binds.emplace_back(id);
        return fmt::format("{} {} ({})", expr, op, placeholders(ids.size()));
    }
    std::string array = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) array += ',';
        array += std::to_string(ids[i]);
    }
    array += ']';
    binds.emplace_back(std::move(array));
    return fmt::format("{} {} (SELECT value FROM json_each(?))", expr, op);
}

}  // namespace folioark::core::query
