#include "core/query/facet_tally.hpp"

#include "core/error/api_error.hpp"
#include "core/query/facets.hpp"
#include "core/repository/shelf.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace folioark::core::query {
namespace book_browse {
// Named rather than anonymous: unity builds put the neighbouring query files in one unit.
namespace tally {

// Book ids as a bitmap (ids are small row ids); an id far beyond the bitmap's reach goes to a
// hash set instead, so a stray huge id costs no memory.
class BookSet {
public:
    // True when the id was not in the set yet.
    bool add(std::int64_t id) {
        if (id >= 0 && id < bitmap_limit) {
            const auto i = static_cast<std::size_t>(id);
            if (i / 64 >= bits_.size()) bits_.resize(i / 64 + 1 + bits_.size() / 2, 0);
            const std::uint64_t bit = std::uint64_t{1} << (i % 64);
            const bool added = (bits_[i / 64] & bit) == 0;
            bits_[i / 64] |= bit;
            return added;
        }
        return far_.insert(id).second;
    }
    bool contains(std::int64_t id) const {
        if (id >= 0 && id < bitmap_limit) {
            const auto i = static_cast<std::size_t>(id);
            return i / 64 < bits_.size() && (bits_[i / 64] >> (i % 64) & 1) != 0;
        }
        return far_.contains(id);
    }

private:
    static constexpr std::int64_t bitmap_limit = std::int64_t{1} << 27;
    std::vector<std::uint64_t> bits_;
    std::unordered_set<std::int64_t> far_;
};

// Reads through the connection's page cache instead of its memory map for the guard's life.
// SQLite drops a reader's map whenever another connection has committed, and faulting the
// file back in page by page made a catalogue-wide pass after a write a third slower than
// plain reads into the page cache; the connection maps the file again for its next reads.
class PlainReads {
public:
    explicit PlainReads(db::Connection& conn) : conn_(conn), map_size_(conn.fetch_one<std::int64_t>("PRAGMA mmap_size")) {
        if (map_size_ > 0) conn_.execute_script("PRAGMA mmap_size = 0");
    }
    ~PlainReads() {
        if (map_size_ <= 0) return;
        try {
            conn_.execute_script(fmt::format("PRAGMA mmap_size = {}", map_size_));
        } catch (const std::exception&) {
            // The connection then goes on reading without the map: slower, never wrong.
        }
    }
    PlainReads(const PlainReads&) = delete;
    PlainReads& operator=(const PlainReads&) = delete;

private:
    db::Connection& conn_;
    std::int64_t map_size_;
};

// Looks texts up by string_view, so that counting a row builds no string.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Value text -> count, with the label a value carries from its row (library and shelf names).
struct Tally {
    std::unordered_map<std::string, std::int64_t, TextHash, std::equal_to<>> counts;
    std::unordered_map<std::string, std::string> labels;
    void add(std::string_view value, std::int64_t n = 1) {
        if (const auto it = counts.find(value); it != counts.end()) it->second += n;
        else counts.emplace(value, n);
    }
};

// Most frequent first, then by value as SQLite's BINARY collation orders text (bytewise).
std::vector<FacetCountRow> finish(std::string_view key, Tally tally, std::int64_t limit) {
    std::vector<FacetCountRow> rows;
    rows.reserve(tally.counts.size());
    for (auto& [value, count] : tally.counts) rows.push_back({value, count, std::nullopt});
    const auto before = [](const FacetCountRow& a, const FacetCountRow& b) {
        return a.count != b.count ? a.count > b.count : a.value < b.value;
    };
    const auto keep = static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 1, 500));
    if (rows.size() > keep) {
        std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(keep), rows.end(), before);
        rows.resize(keep);
    } else {
        std::sort(rows.begin(), rows.end(), before);
    }
    for (auto& r : rows) {
        if (const auto l = tally.labels.find(r.value); l != tally.labels.end()) r.label = l->second;
        else r.label = age_rating_label(key, r.value);
    }
    return rows;
}

// The index of the bucket the CASE of the grouping statement picks: the first whose range
// holds the value. Text and blobs sort above every number in SQLite, so they land in the
// open-ended bucket only.
std::optional<std::size_t> bucket_of(const db::Row& row, int i, std::span<const FacetBucket> buckets) {
    const db::ValueKind kind = row.kind(i);
    if (kind == db::ValueKind::Null) return std::nullopt;
    const bool numeric = kind == db::ValueKind::Integer || kind == db::ValueKind::Real;
    const double v = kind == db::ValueKind::Integer ? static_cast<double>(row.integer(i)) : row.real(i);
    for (std::size_t k = 0; k < buckets.size(); ++k) {
        const auto& b = buckets[k];
        if (!numeric) {
            if (!b.upper) return k;
            continue;
        }
        if (v >= b.lower && (!b.upper || v < *b.upper)) return k;
    }
    return std::nullopt;
}

// The facets grouped by a column of the book or its metadata row, read by the one pass.
enum class Column { LibraryId, MatchScore, HasMetadata, Series, Language, Narrator, Publisher, ContentRating,
                    PublishedDate, AgeRating, PageCount, AmazonRating, GoodreadsRating, HardcoverRating };
constexpr int col(Column c) { return static_cast<int>(c) + 1; }  // column 0 is b.id

// The SQL of each Column, in their order.
constexpr std::array<std::string_view, 14> column_sql{
    "b.library_id", "b.metadata_match_score", "bm.book_id IS NOT NULL", "bm.series_name", "bm.language", "bm.narrator",
    "bm.publisher", "bm.content_rating", "bm.published_date", "bm.age_rating", "bm.page_count", "bm.amazon_rating",
    "bm.goodreads_rating", "bm.hardcover_rating"};

struct TextColumnFacet {
    std::string_view key;
    Column column;
};
constexpr std::array<TextColumnFacet, 5> text_column_facets{{
    {"series", Column::Series},
    {"language", Column::Language},
    {"narrator", Column::Narrator},
    {"publisher", Column::Publisher},
    {"content_rating", Column::ContentRating},
}};

std::optional<Column> bucket_column(std::string_view key) {
    if (key == "page_count") return Column::PageCount;
    if (key == "match_score") return Column::MatchScore;
    if (key == "amazon_rating") return Column::AmazonRating;
    if (key == "goodreads_rating") return Column::GoodreadsRating;
    if (key == "hardcover_rating") return Column::HardcoverRating;
    return std::nullopt;
}

// The column a facet counted by the pass groups by, if it is one.
std::optional<Column> pass_column(std::string_view key) {
    if (key == "library") return Column::LibraryId;
    if (key == "age_rating") return Column::AgeRating;
    if (key == "published_year") return Column::PublishedDate;
    for (const auto& t : text_column_facets) {
        if (t.key == key) return t.column;
    }
    return bucket_column(key);
}

bool counted_by_pass(std::string_view key) { return pass_column(key).has_value(); }

// The pass's select list: every column at its place, NULL for those nothing reads, so that a
// pass decodes only what it counts.
std::string pass_select(std::span<const std::string_view> column_keys, bool totals) {
    std::array<bool, column_sql.size()> read{};
    read[col(Column::HasMetadata) - 1] = true;
    if (totals) read[col(Column::LibraryId) - 1] = read[col(Column::Series) - 1] = true;
    for (const auto key : column_keys) {
        if (const auto c = pass_column(key)) read[col(*c) - 1] = true;
    }
    std::string out = "b.id";
    for (std::size_t i = 0; i < column_sql.size(); ++i) {
        out += ", ";
        out += read[i] ? column_sql[i] : "NULL";
    }
    return out;
}

// The books one filter keeps, and the counts of the column facets asked of it.
struct Pass {
    std::vector<std::int64_t> ids;  // in the order read
    BookSet books;
    BookSet with_metadata;  // left empty by a pass that reads only ids
    std::map<std::string_view, Tally> columns;
    std::map<std::int64_t, std::int64_t> libraries;
    std::unordered_set<std::string> series_names;  // the distinct names the totals count
};

Pass run_pass(db::Connection& conn, const BrowseFilter& f, std::span<const std::string_view> column_keys,
              bool totals) {
    // A filter over bm keeps only books with a metadata row, as the inner join of the
    // grouping statements does; otherwise the outer join keeps every book and says which
    // have one.
    bool reads_bm = false;
    for (const auto& c : f.conditions) reads_bm = reads_bm || c.find("bm.") != std::string::npos;
    // Only the ids when no column is counted: no metadata row need be read.
    const bool ids_only = column_keys.empty() && !totals;
    const std::string sql =
        ids_only ? fmt::format("SELECT b.id {} WHERE {}", from_clause(f.conditions), join(f.conditions, " AND "))
                 : fmt::format("SELECT {} FROM book b {}JOIN book_metadata bm ON b.id = bm.book_id WHERE {}",
                               pass_select(column_keys, totals),
                               reads_bm ? "" : "LEFT ", join(f.conditions, " AND "));
    Pass p;
    for (const auto key : column_keys) p.columns[key];
    Tally* library = p.columns.contains("library") ? &p.columns["library"] : nullptr;
    Tally* age = p.columns.contains("age_rating") ? &p.columns["age_rating"] : nullptr;
    Tally* year = p.columns.contains("published_year") ? &p.columns["published_year"] : nullptr;
    std::vector<std::pair<Tally*, Column>> texts;
    for (const auto& t : text_column_facets) {
        if (p.columns.contains(t.key)) texts.emplace_back(&p.columns[t.key], t.column);
    }
    struct BucketTally {
        Tally* tally;
        Column column;
        std::span<const FacetBucket> buckets;
        std::vector<std::int64_t> counts;
    };
    std::vector<BucketTally> buckets;
    for (auto& [key, tally] : p.columns) {
        const auto c = bucket_column(key);
        if (!c) continue;
        const std::span<const FacetBucket> b = bucket_facet(key)->buckets;
        buckets.push_back({&tally, *c, b, std::vector<std::int64_t>(b.size(), 0)});
    }
    std::vector<std::int64_t> years(year ? 10000 : 0, 0);
    std::unordered_map<std::int64_t, std::int64_t> library_counts;
    std::unordered_set<std::string> series_names;

    auto st = conn.prepare(sql);
    bind_list(*st, f.binds);
    while (st->step()) {
        const db::Row row = st->row();
        const std::int64_t id = row.integer(0);
        if (ids_only) {
            p.ids.push_back(id);
            p.books.add(id);
            continue;
        }
        const bool has_metadata = row.integer(col(Column::HasMetadata)) != 0;
        p.ids.push_back(id);
        p.books.add(id);
        if (has_metadata) p.with_metadata.add(id);
        if (library || totals) ++library_counts[row.integer(col(Column::LibraryId))];
        for (auto& b : buckets) {
            if (!has_metadata && b.column != Column::MatchScore) continue;
            if (const auto k = bucket_of(row, col(b.column), b.buckets)) ++b.counts[*k];
        }
        // The other column facets join book_metadata in any case.
        if (!has_metadata) continue;
        for (const auto& [tally, column] : texts) {
            if (row.kind(col(column)) != db::ValueKind::Null) tally->add(row.text(col(column)));
        }
        if (age && row.kind(col(Column::AgeRating)) != db::ValueKind::Null) age->add(row.text(col(Column::AgeRating)));
        if (year && row.kind(col(Column::PublishedDate)) != db::ValueKind::Null) {
            // substr(published_date, 1, 4) GLOB '[0-9][0-9][0-9][0-9]'
            const std::string_view date = row.text(col(Column::PublishedDate));
            if (date.size() >= 4 && std::all_of(date.begin(), date.begin() + 4, [](char c) { return c >= '0' && c <= '9'; })) {
                ++years[static_cast<std::size_t>((date[0] - '0') * 1000 + (date[1] - '0') * 100 + (date[2] - '0') * 10 +
                                                 (date[3] - '0'))];
            }
        }
        if (totals && row.kind(col(Column::Series)) != db::ValueKind::Null) {
            // TRIM(series_name) != '': TRIM takes spaces only.
            const std::string_view name = row.text(col(Column::Series));
            if (name.find_first_not_of(' ') != std::string_view::npos) series_names.emplace(name);
        }
    }
    for (const auto& b : buckets) {
        for (std::size_t k = 0; k < b.buckets.size(); ++k) {
            if (b.counts[k] > 0) b.tally->add(b.buckets[k].key, b.counts[k]);
        }
    }
    if (year) {
        for (std::size_t y = 0; y < years.size(); ++y) {
            if (years[y] > 0) year->add(fmt::format("{:04}", y), years[y]);
        }
    }
    if (library) {
        for (const auto& [lib_id, name] : conn.fetch_all<std::tuple<std::int64_t, std::string>>("SELECT id, name FROM library")) {
            const auto c = library_counts.find(lib_id);
            if (c == library_counts.end()) continue;
            const std::string value = std::to_string(lib_id);
            library->add(value, c->second);
            library->labels[value] = name;
        }
    }
    if (totals) p.libraries.insert(library_counts.begin(), library_counts.end());
    p.series_names = std::move(series_names);
    return p;
}

// Each mapped entity's name with the number of books of the set it is mapped to.
Tally tally_mapping(db::Connection& conn, const MappingTables& t, const BookSet& books) {
    // Entity ids are row ids, mostly small and dense: counted in a vector, the rare far one in a map.
    constexpr std::int64_t dense_limit = std::int64_t{1} << 22;
    std::vector<std::int64_t> dense;
    std::unordered_map<std::int64_t, std::int64_t> sparse;
    bool any = false;
    conn.for_each_row(fmt::format("SELECT book_id, {} FROM {}", t.id_column, t.mapping_table), [&](const db::Row& row) {
        if (!books.contains(row.integer(0))) return;
        any = true;
        const std::int64_t id = row.integer(1);
        if (id < 0 || id >= dense_limit) {
            ++sparse[id];
            return;
        }
        const auto i = static_cast<std::size_t>(id);
        if (i >= dense.size()) dense.resize(i + 1 + dense.size() / 2, 0);
        ++dense[i];
    });
    Tally out;
    if (!any) return out;
    // Names are unique, so the name stands for the id.
    conn.for_each_row(fmt::format("SELECT id, name FROM {} WHERE name IS NOT NULL", t.entity_table), [&](const db::Row& row) {
        const std::int64_t id = row.integer(0);
        std::int64_t n = 0;
        if (id >= 0 && id < dense_limit) {
            n = static_cast<std::size_t>(id) < dense.size() ? dense[static_cast<std::size_t>(id)] : 0;
        } else if (const auto c = sparse.find(id); c != sparse.end()) {
            n = c->second;
        }
        if (n > 0) out.add(row.text(1), n);
    });
    return out;
}

// "name:role" per (creator, stored role); two stored spellings of one role stay two values.
std::vector<FacetCountRow> comic_creators(db::Connection& conn, const BookSet& books, std::int64_t limit) {
    struct Group {
        std::string value;
        std::vector<std::int64_t> books;
    };
    std::map<std::pair<std::int64_t, std::string>, Group> groups;
    conn.for_each_row(
        "SELECT ccm.book_id, ccm.creator_id, ccm.role, ccr.name FROM comic_creator_mapping ccm JOIN comic_creator ccr ON "
        "ccr.id = ccm.creator_id WHERE ccr.name IS NOT NULL AND ccm.role IS NOT NULL",
        [&](const db::Row& row) {
            if (!books.contains(row.integer(0))) return;
            const std::string role(row.text(2));
            auto& g = groups[{row.integer(1), role}];
            if (g.value.empty()) {
                const std::string upper = text::ascii_upper(role);
                std::string shown;
                if (upper == "PENCILLER") shown = "penciller";
                else if (upper == "INKER") shown = "inker";
                else if (upper == "COLORIST") shown = "colorist";
                else if (upper == "LETTERER") shown = "letterer";
                else if (upper == "COVER_ARTIST" || upper == "COVERARTIST") shown = "coverArtist";
                else if (upper == "EDITOR") shown = "editor";
                else shown = text::ascii_lower(role);
                g.value = fmt::format("{}:{}", row.text(3), shown);
            }
            g.books.push_back(row.integer(0));
        });
    // Groups, not values, are the rows: sort them by hand rather than through a Tally.
    std::vector<FacetCountRow> rows;
    for (auto& [_, g] : groups) {
        std::sort(g.books.begin(), g.books.end());
        rows.push_back({g.value, std::unique(g.books.begin(), g.books.end()) - g.books.begin(), std::nullopt});
    }
    std::stable_sort(rows.begin(), rows.end(), [](const FacetCountRow& a, const FacetCountRow& b) {
        return a.count != b.count ? a.count > b.count : a.value < b.value;
    });
    if (rows.size() > static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 1, 500))) {
        rows.resize(static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 1, 500)));
    }
    return rows;
}

// The shelves a user sees (their own and the page of other users' public ones) and the books
// on each.
struct VisibleShelves {
    std::map<std::int64_t, std::string> names;
    std::vector<std::pair<std::int64_t, std::int64_t>> placements;  // (book, shelf)
};
VisibleShelves visible_shelves(db::Connection& conn, std::int64_t user_id) {
    VisibleShelves out;
    const std::string visible = repository::shelf::visible_ids_sql(user_id);
    conn.for_each_row(fmt::format("SELECT id, name FROM shelf WHERE id IN ({})", visible),
                      [&](const db::Row& row) { out.names.emplace(row.integer(0), std::string(row.text(1))); });
    conn.for_each_row(
        fmt::format("SELECT fbs.book_id, fbs.shelf_id FROM book_shelf_mapping fbs WHERE fbs.shelf_id IN ({})", visible),
        [&](const db::Row& row) { out.placements.emplace_back(row.integer(0), row.integer(1)); });
    return out;
}

// The counts of the facets that need no column of the one pass, over the pass's books.
class Counter {
public:
    Counter(db::Connection& conn, const BrowseContext& ctx) : conn_(conn), ctx_(ctx) {}

    std::vector<FacetCountRow> count(std::string_view key, const Pass& pass, std::int64_t limit) {
        if (const auto c = pass.columns.find(key); c != pass.columns.end()) return finish(key, c->second, limit);
        if (const auto t = mapping_facet_tables(key)) return finish(key, tally_mapping(conn_, *t, pass.books), limit);
        if (key == "comic_creator") return comic_creators(conn_, pass.books, limit);
        if (key == "file_type" || key == "file_size") {
            // COUNT(DISTINCT b.id) per value: a book counts once per value however many of
            // its files share it.
            const BookFiles& f = files();
            const bool by_type = key == "file_type";
            const std::span<const FacetBucket> size_buckets = bucket_facet("file_size")->buckets;
            const std::size_t slots = by_type ? f.types.size() : size_buckets.size();
            std::vector<BookSet> seen(slots);
            std::vector<std::int64_t> counts(slots, 0);
            for (const auto& file : f.rows) {
                if (!pass.books.contains(file.book)) continue;
                const std::optional<std::size_t> slot = by_type ? std::optional<std::size_t>(file.type)
                                                    : file.sized ? bucket_index(size_buckets, file.size_kb)
                                                                 : std::nullopt;
                if (slot && seen[*slot].add(file.book)) ++counts[*slot];
            }
            Tally t;
            for (std::size_t i = 0; i < slots; ++i) {
                if (counts[i] > 0) t.add(by_type ? std::string_view(f.types[i]) : size_buckets[i].key, counts[i]);
            }
            return finish(key, std::move(t), limit);
        }
        if (key == "read_status" || key == "personal_rating") {
            const auto& states = progress();
            Tally t;
            if (key == "read_status") {
                std::unordered_map<std::int64_t, std::int64_t> with_state;
                for (const auto& s : states) {
                    if (!pass.books.contains(s.book)) continue;
                    t.add(s.read_status.value_or("UNREAD"));
                    ++with_state[s.book];
                }
                // Books without a reading state are unread once each.
                std::int64_t unread = 0;
                for (const auto id : pass.ids) unread += with_state.contains(id) ? 0 : 1;
                if (unread > 0) t.add("UNREAD", unread);
            } else {
                for (const auto& s : states) {
                    if (s.personal_rating && pass.books.contains(s.book)) t.add(*s.personal_rating);
                }
            }
            return finish(key, std::move(t), limit);
        }
        if (key == "shelf" || key == "shelf_status") {
            const auto& shelves = shelf_placements();
            Tally t;
            if (key == "shelf") {
                for (const auto& [book, shelf] : shelves.placements) {
                    if (pass.books.contains(book)) t.add(std::to_string(shelf));
                }
                for (const auto& [id, name] : shelves.names) t.labels[std::to_string(id)] = name;
            } else {
                BookSet shelved;
                for (const auto& [book, shelf] : shelves.placements) shelved.add(book);
                for (const auto id : pass.ids) t.add(shelved.contains(id) ? "shelved" : "unshelved");
            }
            return finish(key, std::move(t), limit);
        }
        throw ApiError::bad_request(fmt::format("Facet has no counts: {}", key));
    }

    const VisibleShelves& shelf_placements() {
        if (!shelves_) shelves_ = visible_shelves(conn_, ctx_.user_id);
        return *shelves_;
    }

private:
    struct ReadingState {
        std::int64_t book;
        std::optional<std::string> read_status;
        std::optional<std::string> personal_rating;  // as CAST(... AS TEXT)
    };

    static std::optional<std::size_t> bucket_index(std::span<const FacetBucket> buckets, double size_kb) {
        for (std::size_t k = 0; k < buckets.size(); ++k) {
            if (size_kb >= buckets[k].lower && (!buckets[k].upper || size_kb < *buckets[k].upper)) return k;
        }
        return std::nullopt;
    }

    // Every book file's book, type and size, the type as an index into `types` (a library has
    // a handful of file types, so a row carries no string of its own).
    struct BookFile {
        std::int64_t book;
        double size_kb;  // a size that is not a number sorts above them all, as in SQLite
        std::uint32_t type;
        bool sized;
    };
    struct BookFiles {
        std::vector<std::string> types;
        std::vector<BookFile> rows;
    };

    const BookFiles& files() {
        if (!files_) {
            files_.emplace();
            std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> type_index;
            conn_.for_each_row("SELECT book_id, book_type, file_size_kb FROM book_file WHERE is_book = 1", [&](const db::Row& row) {
                BookFile file{row.integer(0), 0, 0, true};
                switch (row.kind(2)) {
                    case db::ValueKind::Null: file.sized = false; break;
                    case db::ValueKind::Integer: file.size_kb = static_cast<double>(row.integer(2)); break;
                    case db::ValueKind::Real: file.size_kb = row.real(2); break;
                    default: file.size_kb = std::numeric_limits<double>::infinity();
                }
                const std::string_view type = row.text(1);
                if (const auto it = type_index.find(type); it != type_index.end()) {
                    file.type = it->second;
                } else {
                    file.type = static_cast<std::uint32_t>(files_->types.size());
                    files_->types.emplace_back(type);
                    type_index.emplace(std::string(type), file.type);
                }
                files_->rows.push_back(file);
            });
        }
        return *files_;
    }

    const std::vector<ReadingState>& progress() {
        if (!progress_) {
            progress_.emplace();
            conn_.for_each_row(
                "SELECT book_id, read_status, personal_rating FROM user_book_progress WHERE user_id = ?",
                [&](const db::Row& row) {
                    ReadingState s{row.integer(0), std::nullopt, std::nullopt};
                    if (row.kind(1) != db::ValueKind::Null) s.read_status = std::string(row.text(1));
                    if (row.kind(2) != db::ValueKind::Null) s.personal_rating = std::string(row.text(2));
                    progress_->push_back(std::move(s));
                },
                ctx_.user_id);
        }
        return *progress_;
    }

    db::Connection& conn_;
    const BrowseContext& ctx_;
    std::optional<BookFiles> files_;
    std::optional<std::vector<ReadingState>> progress_;
    std::optional<VisibleShelves> shelves_;
};


}  // namespace tally

std::vector<std::vector<FacetCountRow>> facet_counts_of(db::Connection& conn, const BrowseContext& ctx,
                                                        std::span<const std::string_view> keys, std::int64_t limit) {
    // A facet the request selects is counted over the books of every other selection, so
    // each selected facet has a filter of its own; the rest share one.
    std::map<std::optional<std::string_view>, std::vector<std::size_t>> by_filter;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto selected = ctx.facets.find(std::string(keys[i]));
        const bool own = selected != ctx.facets.end() && !selected->second.empty();
        by_filter[own ? std::optional<std::string_view>(keys[i]) : std::nullopt].push_back(i);
    }
    using namespace tally;
    const PlainReads plain(conn);
    std::vector<std::vector<FacetCountRow>> out(keys.size());
    Counter counter(conn, ctx);
    for (const auto& [excluded, indexes] : by_filter) {
        std::vector<std::string_view> column_keys;
        for (const auto i : indexes) {
            if (counted_by_pass(keys[i])) column_keys.push_back(keys[i]);
        }
        const Pass pass = run_pass(conn, browse_filter(conn, ctx, excluded), column_keys, false);
        for (const auto i : indexes) out[i] = counter.count(keys[i], pass, limit);
    }
    return out;
}

std::array<std::vector<std::string_view>, 2> split_facet_work(std::span<const std::string_view> keys) {
    std::array<std::vector<std::string_view>, 2> out;
    for (const auto key : keys) {
        const bool second = mapping_facet_tables(key) || key == "comic_creator" || key == "file_type" || key == "file_size";
        out[second ? 1 : 0].push_back(key);
    }
    return out;
}

}  // namespace book_browse

namespace book_aggregates {

BrowseCountsShare browse_counts_share(db::Connection& conn, const BrowseContext& ctx, std::optional<IdSplit> side) {
    using namespace book_browse::tally;
    const PlainReads plain(conn);
    BrowseFilter filter = book_browse::visible_books_filter(conn, ctx);
    if (side) {
        filter.conditions.push_back(side->above ? "b.id > ?" : "b.id <= ?");
        filter.binds.emplace_back(side->at);
    }
    Pass pass = run_pass(conn, filter, {}, true);
    BrowseCountsShare out;
    BrowseTotals& t = out.totals;
    t.all = static_cast<std::int64_t>(pass.ids.size());
    t.libraries = pass.libraries;
    out.series.assign(std::make_move_iterator(pass.series_names.begin()), std::make_move_iterator(pass.series_names.end()));
    const auto shelves = visible_shelves(conn, ctx.user_id);
    for (const auto& [id, _] : shelves.names) t.shelves[id] = 0;
    BookSet shelved;
    for (const auto& [book, shelf] : shelves.placements) {
        shelved.add(book);
        if (pass.with_metadata.contains(book)) ++t.shelves[shelf];
    }
    for (const auto id : pass.ids) t.unshelved += shelved.contains(id) ? 0 : 1;
    const bool searching = ctx.search_text && !text::trim(*ctx.search_text).empty();
    const bool faceted = std::any_of(ctx.facets.begin(), ctx.facets.end(), [](const auto& e) { return !e.second.empty(); });
    if (searching || faceted) {
        BookSet authors;
        conn.for_each_row("SELECT am.book_id, am.author_id FROM book_metadata_author_mapping am JOIN author a ON a.id = am.author_id",
                          [&](const db::Row& row) {
                              if (pass.with_metadata.contains(row.integer(0)) && authors.add(row.integer(1))) {
                                  out.authors.push_back(row.integer(1));
                              }
                          });
    } else {
        out.every_author = conn.fetch_one<std::int64_t>("SELECT COUNT(*) FROM author");
    }
    return out;
}

BrowseTotals merge_counts(std::span<const BrowseCountsShare> shares) {
    BrowseTotals t;
    std::unordered_set<std::string_view> series;
    std::unordered_set<std::int64_t> authors;
    std::optional<std::int64_t> every_author;
    for (const auto& share : shares) {
        t.all += share.totals.all;
        t.unshelved += share.totals.unshelved;
        for (const auto& [id, n] : share.totals.libraries) t.libraries[id] += n;
        for (const auto& [id, n] : share.totals.shelves) t.shelves[id] += n;
        series.insert(share.series.begin(), share.series.end());
        authors.insert(share.authors.begin(), share.authors.end());
        if (share.every_author) every_author = share.every_author;
    }
    t.series = static_cast<std::int64_t>(series.size());
    t.authors = every_author ? *every_author : static_cast<std::int64_t>(authors.size());
    return t;
}

std::optional<std::int64_t> middle_book_id(db::Connection& conn) {
    const auto [low, high] = conn.fetch_one<std::tuple<std::optional<std::int64_t>, std::optional<std::int64_t>>>(
        "SELECT MIN(id), MAX(id) FROM book");
    if (!low || !high || *high - *low < 2) return std::nullopt;
    return *low + (*high - *low) / 2;
}

BrowseTotals browse_counts(db::Connection& conn, const BrowseContext& ctx) {
    const BrowseCountsShare whole = browse_counts_share(conn, ctx, std::nullopt);
    return merge_counts({&whole, 1});
}

}  // namespace book_aggregates
}  // namespace folioark::core::query
