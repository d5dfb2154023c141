#include "core/query/komga_catalog.hpp"

#include "core/query/name_order.hpp"
#include "platform/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <queue>
#include <unordered_map>

namespace folioark::core::query::komga_catalog {

namespace {

// A book's series name, and the index that holds it in the listing's order, with the books of
// one name in series order.
constexpr std::string_view kName = "COALESCE(bm.series_name, bm.title)";
constexpr std::string_view kSeriesIndex = "idx_bm_series_or_title_order";

struct Where {
    std::vector<std::string> conditions;
    std::vector<SqlBind> binds;
};

Where visible_books(const LibraryIds& libraries, const ContentRestrictionFilter& restrictions,
                    std::optional<std::int64_t> library_id) {
    Where w;
    w.conditions.emplace_back("COALESCE(b.deleted, 0) = 0");
    if (libraries) {
        w.conditions.push_back(fmt::format("b.library_id IN ({})", placeholders(libraries->size())));
        for (const std::int64_t id : *libraries) w.binds.emplace_back(id);
    }
    append_filter(w.conditions, w.binds, restrictions);
    if (library_id) {
        w.conditions.emplace_back("b.library_id = ?");
        w.binds.emplace_back(*library_id);
    }
    return w;
}

Where one_library(std::int64_t library_id, const ContentRestrictionFilter& restrictions) {
    Where w;
    w.conditions = {"b.library_id = ?", "COALESCE(b.deleted, 0) = 0"};
    w.binds = {SqlBind(library_id)};
    append_filter(w.conditions, w.binds, restrictions);
    return w;
}

// Calls `take(name, libraries)` for each distinct name of the visible books, in the listing's
// order, with the libraries that have a visible book of it in ascending order, from the name
// `from` on (that name, then the names after it); stops once `take` answers false. The index keeps the rows
// of one name together, so a walk holds one name and its libraries at a time. A walk from a name
// is two seeks, the names of its NOCASE spelling from its bytes on, then the spellings after it:
// many names of one spelling are passed once, never walked again by every step.
template <class Take>
void walk_names(db::Connection& conn, const Where& w, const std::optional<std::string>& from, Take take) {
    // Each phase with the index's own order over what it leaves: where the spelling is one, by
    // bytes alone, which the planner then reads from the index rather than sorting the spelling.
    std::vector<std::pair<Where, std::string>> phases;
    const std::string walk_order = fmt::format("{0} COLLATE NOCASE, {0}", kName);
    if (!from) {
        phases.emplace_back(w, walk_order);
    } else {
        Where same = w, later = w;
        same.conditions.push_back(fmt::format("{0} COLLATE NOCASE = ? AND {0} >= ?", kName));
        same.binds.emplace_back(*from);
        same.binds.emplace_back(*from);
        later.conditions.push_back(fmt::format("{} COLLATE NOCASE > ?", kName));
        later.binds.emplace_back(*from);
        phases.emplace_back(std::move(same), std::string(kName));
        phases.emplace_back(std::move(later), walk_order);
    }
    std::optional<std::string> name;
    std::vector<std::int64_t> libraries;
    const auto flush = [&] {
        std::ranges::sort(libraries);
        libraries.erase(std::unique(libraries.begin(), libraries.end()), libraries.end());
        return take(*name, std::span<const std::int64_t>(libraries));
    };
    for (const auto& phase : phases) {
        auto st = conn.prepare(fmt::format(
            "SELECT {0}, b.library_id FROM book_metadata bm INDEXED BY {1} CROSS JOIN book b ON b.id = bm.book_id "
            "WHERE {2} ORDER BY {3}",
            kName, kSeriesIndex, join(phase.first.conditions, " AND "), phase.second));
        bind_list(*st, phase.first.binds);
        while (st->step()) {
            const auto row = st->row();
            auto text = row.get<std::optional<std::string>>(0).value_or("");
            const auto library = row.get<std::int64_t>(1);
            if (name && *name == text) {
                if (std::ranges::find(libraries, library) == libraries.end()) libraries.push_back(library);
                continue;
            }
            if (name && !flush()) return;
            name = std::move(text);
            libraries.assign(1, library);
        }
    }
    if (name) flush();
}

// Whether the row (name, library) comes after `after` in the listing's order.
bool comes_after(std::string_view name, std::int64_t library, const SeriesListRow& after) {
    const auto c = name_order(name, after.series_name);
    return c > 0 || (c == 0 && library > after.library_id);
}

std::uint64_t fnv1a(std::string_view bytes, std::uint64_t h = 14695981039346656037ull) {
    for (const char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    return h;
}

std::uint64_t key_hash(std::int64_t library_id, std::string_view key) {
    const std::string lib = std::to_string(library_id) + '-';
    return fnv1a(key, fnv1a(lib));
}

}  // namespace

std::string series_key(std::string_view series_name) {
    // Most names are ASCII, whose full lower-casing is the ASCII one.
    if (std::all_of(series_name.begin(), series_name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(series_name);
        for (auto& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) c = '-';
        }
        return out;
    }
    const std::string lower = text::to_lower(series_name);
    std::string out;
    out.reserve(lower.size());
    std::size_t i = 0;
    while (i < lower.size()) {
        const int c = text::next_code_point(lower, i);
        const bool ascii_alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        out += ascii_alnum ? static_cast<char>(c) : '-';
    }
    return out;
}

bool SeriesCensus::shared(std::int64_t library_id, std::string_view key) const {
    return !shared_keys.empty() && shared_keys.contains(key_hash(library_id, key));
}

SeriesCensus series_census(db::Connection& conn, const LibraryIds& libraries, const ContentRestrictionFilter& restrictions,
                           std::optional<std::int64_t> library_id) {
    SeriesCensus out;
    if (libraries && libraries->empty()) return out;
    // The first name seen of each (library, key), by a hash of each: a second name marks the key.
    std::unordered_map<std::uint64_t, std::uint64_t> first_name;
    walk_names(conn, visible_books(libraries, restrictions, library_id), std::nullopt,
               [&](const std::string& name, std::span<const std::int64_t> found) {
                   out.rows += static_cast<std::int64_t>(found.size());
                   const std::string key = series_key(name);
                   const std::uint64_t name_hash = fnv1a(name);
                   for (const std::int64_t library : found) {
                       const std::uint64_t k = key_hash(library, key);
                       const auto [it, fresh] = first_name.try_emplace(k, name_hash);
                       if (!fresh && it->second != name_hash) out.shared_keys.insert(k);
                   }
                   return true;
               });
    return out;
}

std::vector<SeriesListRow> series_rows(db::Connection& conn, const LibraryIds& libraries,
                                       const ContentRestrictionFilter& restrictions,
                                       std::optional<std::int64_t> library_id, const std::optional<SeriesListRow>& after,
                                       std::int64_t skip, std::size_t count) {
    std::vector<SeriesListRow> out;
    if ((libraries && libraries->empty()) || count == 0) return out;
    const std::optional<std::string> from = after ? std::optional(after->series_name) : std::nullopt;
    walk_names(conn, visible_books(libraries, restrictions, library_id), from,
               [&](const std::string& name, std::span<const std::int64_t> found) {
                   for (const std::int64_t library : found) {
                       if (after && !comes_after(name, library, *after)) continue;
                       if (skip > 0) {
                           --skip;
                           continue;
                       }
                       out.push_back({name, library});
                       if (out.size() == count) return false;
                   }
                   return true;
               });
    return out;
}

std::vector<std::string> names_of_key(db::Connection& conn, std::int64_t library_id, std::string_view key,
                                      const ContentRestrictionFilter& restrictions) {
    // Every name of the key starts, under NOCASE, with the key's first letters and digits, up to
    // its first "-": those are the name's own ASCII letters and digits. Two characters break the
    // rule, so the prefix also stops before them: U+0130 lower-cases to "i" and a combining dot,
    // U+212A (the Kelvin sign) to "k". Names of any other start are never read.
    std::size_t n = 0;
    while (n < key.size() && key[n] != '-' && key[n] != 'i' && key[n] != 'k') ++n;
    const std::string prefix(key.substr(0, n));
    Where w = one_library(library_id, restrictions);
    if (!prefix.empty()) {
        std::string past = prefix;
        ++past.back();
        w.conditions.push_back(fmt::format("{0} COLLATE NOCASE >= ? AND {0} COLLATE NOCASE < ?", kName));
        w.binds.emplace_back(prefix);
        w.binds.emplace_back(std::move(past));
    }
    std::vector<std::string> out;
    walk_names(conn, w, std::nullopt, [&](const std::string& name, std::span<const std::int64_t>) {
        if (series_key(name) == key) out.push_back(name);
        return true;
    });
    return out;
}

namespace {

// One name's books in series order, read a row at a time.
struct NameStream {
    explicit NameStream(db::Connection::Prepared statement) : st(std::move(statement)) {}
    db::Connection::Prepared st;
    std::int64_t id = 0;
    std::optional<double> number;
    std::string title;

    bool advance() {
        if (!st->step()) return false;
        const auto row = st->row();
        id = row.get<std::int64_t>(0);
        number = row.get<std::optional<double>>(1);
        title = row.get<std::string>(2);
        return true;
    }
};

// Series order: unnumbered books first, then by number, title under NOCASE, id.
bool before(const NameStream& a, const NameStream& b) {
    if (a.number.has_value() != b.number.has_value()) return !a.number.has_value();
    if (a.number && *a.number != *b.number) return *a.number < *b.number;
    if (const auto c = nocase_order(a.title, b.title); c != 0) return c < 0;
    return a.id < b.id;
}

}  // namespace

std::vector<std::int64_t> series_book_ids(db::Connection& conn, std::int64_t library_id,
                                          std::span<const std::string> names,
                                          const ContentRestrictionFilter& restrictions) {
    std::vector<std::int64_t> out;
    if (names.empty()) return out;
    Where w = one_library(library_id, restrictions);
    w.conditions.insert(w.conditions.begin(),
                        {fmt::format("{} COLLATE NOCASE = ?", kName), fmt::format("{} = ?", kName)});
    const std::string sql = fmt::format(
        "SELECT b.id, bm.series_number, bm.title FROM book_metadata bm INDEXED BY {} CROSS JOIN book b ON b.id = "
        "bm.book_id WHERE {} ORDER BY bm.series_number, bm.title COLLATE NOCASE",
        kSeriesIndex, join(w.conditions, " AND "));
    // Each name's books come in series order from the index; the names' walks are merged, so
    // the series is never sorted whole and only each walk's current row is held.
    std::vector<std::unique_ptr<NameStream>> streams;
    for (const auto& name : names) {
        auto stream = std::make_unique<NameStream>(conn.prepare(sql));
        int i = 1;
        stream->st->bind_text(i++, name);
        stream->st->bind_text(i++, name);
        for (const auto& bind : w.binds) bind_value(*stream->st, i++, bind);
        if (stream->advance()) streams.push_back(std::move(stream));
    }
    const auto later = [](const NameStream* a, const NameStream* b) { return before(*b, *a); };
    std::priority_queue<NameStream*, std::vector<NameStream*>, decltype(later)> heads(later);
    for (const auto& stream : streams) heads.push(stream.get());
    while (!heads.empty()) {
        NameStream* head = heads.top();
        heads.pop();
        out.push_back(head->id);
        if (head->advance()) heads.push(head);
    }
    return out;
}

std::vector<SeriesCandidate> candidates_among(db::Connection& conn, std::int64_t library_id,
                                              std::span<const std::int64_t> book_ids,
                                              const ContentRestrictionFilter& restrictions) {
    if (book_ids.empty()) return {};
    Where w = one_library(library_id, restrictions);
    w.conditions.push_back(fmt::format("b.id IN ({})", placeholders(book_ids.size())));
    for (const std::int64_t id : book_ids) w.binds.emplace_back(id);
    auto st = conn.prepare(fmt::format("SELECT b.*, {} AS komga_series_name FROM book b JOIN book_metadata bm ON b.id = "
                                       "bm.book_id WHERE {}",
                                       kName, join(w.conditions, " AND ")));
    bind_list(*st, w.binds);
    std::vector<SeriesCandidate> out;
    while (st->step()) {
        const auto& row = st->row();
        out.push_back({db::decode_row<BookRow>(row), row.get<std::optional<std::string>>("komga_series_name").value_or("")});
    }
    return out;
}

std::vector<std::string> book_names(db::Connection& conn, BookNames kind, std::int64_t book_id) {
    std::string_view sql;
    switch (kind) {
        case BookNames::Authors:
            sql = "SELECT a.name FROM author a JOIN book_metadata_author_mapping m ON a.id = m.author_id WHERE m.book_id = ? "
                  "AND a.name IS NOT NULL ORDER BY a.name COLLATE NOCASE";
            break;
        case BookNames::Categories:
            sql = "SELECT c.name FROM category c JOIN book_metadata_category_mapping m ON c.id = m.category_id WHERE "
                  "m.book_id = ? AND c.name IS NOT NULL ORDER BY c.name";
            break;
        case BookNames::Tags:
            sql = "SELECT t.name FROM tag t JOIN book_metadata_tag_mapping m ON t.id = m.tag_id WHERE m.book_id = ? AND "
                  "t.name IS NOT NULL ORDER BY t.name";
            break;
    }
    auto st = conn.prepare(sql);
    st->bind_integer(1, book_id);
    std::vector<std::string> out;
    while (st->step()) out.push_back(st->row().get<std::string>(0));
    return out;
}

BooksPage books_page(db::Connection& conn, const LibraryIds& libraries, const ContentRestrictionFilter& restrictions,
                     std::optional<std::int64_t> library_id, std::int64_t size, std::int64_t offset) {
    BooksPage out;
    if (libraries && libraries->empty()) return out;
    const Where w = visible_books(libraries, restrictions, library_id);
    const std::string where = join(w.conditions, " AND ");
    // The restrictions speak of the metadata, so only then does the count need it joined.
    const std::string count_sql =
        restrictions.conditions.empty()
            ? fmt::format("SELECT COUNT(*) FROM book b WHERE {}", where)
            : fmt::format("SELECT COUNT(*) FROM book b JOIN book_metadata bm ON b.id = bm.book_id WHERE {}", where);
    out.total = fetch_count(conn, count_sql, w.binds);
    std::vector<SqlBind> binds = w.binds;
    binds.emplace_back(size);
    binds.emplace_back(offset);
    out.rows = fetch_rows<BookRow>(
        conn,
        fmt::format("SELECT b.* FROM book b JOIN book_metadata bm ON b.id = bm.book_id WHERE {} "
                    "ORDER BY bm.title COLLATE NOCASE LIMIT ? OFFSET ?",
                    where),
        binds);
    return out;
}

}  // namespace folioark::core::query::komga_catalog
