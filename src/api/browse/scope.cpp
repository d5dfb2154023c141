/*
 * Turns a caller and the parsed parameters into the BrowseContext that the book queries run on.
 * context_of parses the filters, sets the caller's library limit and gathers the magic shelf
 * values; read_magic_shelves then replaces each named shelf by its book ids, stored under the
 * value as the request spelled it. The two resolve_scope forms differ in where the connection
 * comes from. The statistics form adds a library facet first, and magic_shelf_context derives from
 * a resolved context the one that counts a single shelf.
 */
#include "api/browse/scope.hpp"

#include "core/error/api_error.hpp"
#include "core/query/magic_shelf_books.hpp"
#include "core/query/magic_shelf_filter.hpp"
#include "core/query/sql_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace folioark::api::browse {

namespace q = core::query;
namespace repo = core::repository;
using core::ApiError;

namespace {

// Marks a magic shelf among the values of the "shelf" facet, as in "magic:12"; values without it
// are left alone here.
constexpr std::string_view magic_prefix = "magic:";

// An optional sign and digits, nothing else, within 64 bits.
std::optional<std::int64_t> strict_i64(std::string_view text) {
    std::string_view t = text;
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    std::string_view digits = t;
    // The pointers are equal only if no plus was removed. "+-5" therefore keeps its minus among
    // the digits and is refused by the loop. Unlike parse_int_param, nothing is trimmed, so " 5"
    // fails too.
    if (!digits.empty() && digits.front() == '-' && t.data() == text.data()) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::int64_t out = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    if (ec != std::errc{} || end != t.data() + t.size()) return std::nullopt;
    return out;
}

struct MagicValue {
    // Kept as sent because the context's maps use it as their key: "magic:7" and "magic:07" name
    // the same shelf under two keys.
    std::string value;
    std::int64_t id = 0;
};

void collect_magic_values(const q::FacetMap& map, std::vector<MagicValue>& out) {
    const auto it = map.find("shelf");
    if (it == map.end()) return;
    for (const auto& value : it->second) {
        if (value.size() < magic_prefix.size() || !value.starts_with(magic_prefix)) continue;
        const auto id = strict_i64(std::string_view(value).substr(magic_prefix.size()));
        // One malformed id refuses the whole request instead of being dropped, which would change
        // what the filter selects.
        if (!id) throw ApiError::bad_request(fmt::format("Invalid magic shelf id: {}", value));
        out.push_back({value, *id});
    }
}

}  // namespace

// Nothing means no limit. A caller without any library gets an empty list, which is not the same,
// so the two must not be merged.
std::optional<std::vector<std::int64_t>> library_scope(const Caller& caller) {
    if (caller.is_admin) return std::nullopt;
    return caller.library_ids;
}

namespace {

// The context without the magic shelves' rules, and the magic shelf values it names.
q::BrowseContext context_of(const Caller& caller, const BrowseParams& params, std::vector<MagicValue>& magic) {
    q::BrowseContext ctx;
    ctx.facets = q::book_browse::parse_facets(params.facet);
    ctx.scope_facets = q::book_browse::parse_facets(params.scope);
    ctx.match_mode = q::book_browse::parse_match_mode(params.facet_logic);
    ctx.user_id = caller.user_id;
    ctx.library_ids = library_scope(caller);
    ctx.search_text = params.query;
    // Copied once, so a seed chosen after this call no longer reaches the context.
    ctx.random_seed = params.seed.value_or(0);
    // Both filters add to one list, and a shelf named in both appears twice; read_magic_shelves
    // skips the repeat.
    collect_magic_values(ctx.facets, magic);
    collect_magic_values(ctx.scope_facets, magic);
    return ctx;
}

// The magic shelves a request names, each read once into its books (magic_shelf_books): the
// request's statements read those ids, never the rules again, and a shelf whose rule costs
// more than the caller's read of it may refuses the request.
void read_magic_shelves(core::db::Connection& conn, const std::vector<MagicValue>& magic, std::int64_t user_id,
                        q::BrowseContext& ctx) {
    // values[i] is the request's name for shelves[i]. The two must grow together, since the ids
    // are matched back by index below.
    std::vector<std::string> values;
    std::vector<q::magic_shelf_books::Shelf> shelves;
    for (const auto& m : magic) {
        // A shelf named by a facet and a scope alike is read once.
        if (std::find(values.begin(), values.end(), m.value) != values.end()) continue;
        const auto shelf = repo::magic_shelf::find_by_id(conn, m.id);
        // One the caller may not see selects no book, as one that does not exist.
        if (!shelf || (shelf->user_id != user_id && !shelf->is_public)) {
            // The empty entry is stored rather than left out, so the value still has its ids to
            // look up. Such a shelf never enters values; if named again it is looked up again, and
            // emplace changes nothing.
            ctx.magic_shelf_book_ids.emplace(m.value, q::shelf_book_ids({}));
            continue;
        }
        values.push_back(m.value);
        shelves.push_back({shelf->id, shelf->user_id, shelf->filter_json});
    }
    auto books = q::magic_shelf_books::read_or_refuse(conn, user_id, shelves);
    for (std::size_t i = 0; i < books.size(); ++i) {
        // Once one shelf has read the clock, the flag stays set for the whole context.
        ctx.magic_shelf_reads_clock = ctx.magic_shelf_reads_clock || books[i].reads_clock;
        ctx.magic_shelf_book_ids.insert_or_assign(values[i], std::move(books[i].ids));
    }
}

}  // namespace

// Touches the database only if a magic shelf is named. The lambda works on this coroutine's own
// locals, which live until the awaited read ends; state, caller and params are references and must
// outlive the task.
runtime::Task<q::BrowseContext> resolve_scope(const AppState& state, const Caller& caller, const BrowseParams& params) {
    std::vector<MagicValue> magic;
    q::BrowseContext ctx = context_of(caller, params, magic);
    if (!magic.empty()) {
        const std::int64_t user_id = caller.user_id;
        co_await state.db.read(
            [&magic, &ctx, user_id](core::db::Connection& conn) { read_magic_shelves(conn, magic, user_id, ctx); });
    }
    co_return ctx;
}

// Reads on the connection it is given, so in browse_page the shelves and the page of books come
// from the same one.
q::BrowseContext resolve_scope(core::db::Connection& conn, const Caller& caller, const BrowseParams& params) {
    std::vector<MagicValue> magic;
    q::BrowseContext ctx = context_of(caller, params, magic);
    if (!magic.empty()) read_magic_shelves(conn, magic, caller.user_id, ctx);
    return ctx;
}

runtime::Task<StatsScope> resolve_statistics_scope(const AppState& state, const Caller& caller, const http::Request& req) {
    BrowseParams params = parse_browse_query(req);
    // A libraryId is turned into an ordinary facet, so it passes through the same parsing as the
    // others. The number is written afresh: "+05" becomes "library:5".
    if (const auto it = params.extra.find("libraryId"); it != params.extra.end()) {
        const auto id = strict_i64(it->second);
        if (!id) throw ApiError::bad_request(fmt::format("Invalid libraryId parameter: {}", it->second));
        params.facet.push_back(fmt::format("library:{}", *id));
    }
    StatsScope out;
    out.ctx = co_await resolve_scope(state, caller, params);
    // Moved out only after resolve_scope has finished with params. libraryId is still among the
    // extras handed on.
    out.extra = std::move(params.extra);
    co_return out;
}

// Shelves already read into ids report through the flag; those still held as SQL filters are
// examined one by one, the join and, where there is one, the condition.
bool reads_clock(const q::BrowseContext& ctx) {
    if (ctx.magic_shelf_reads_clock) return true;
    return std::any_of(ctx.magic_shelf_filters.begin(), ctx.magic_shelf_filters.end(), [](const auto& entry) {
        return q::reads_clock_or_chance(entry.second.join) ||
               (entry.second.condition && q::reads_clock_or_chance(*entry.second.condition));
    });
}

// Starts from an empty context and puts this shelf first, then merges in the request's facets. For
// shelf 7 and a request with shelf values "magic:7" and "3", the result is "magic:7", "3". Library
// limits come from the caller again, not from the request's context.
q::BrowseContext magic_shelf_context(const q::BrowseContext& request, const Caller& caller,
                                     const repo::magic_shelf::MagicShelfRow& shelf) {
    q::BrowseContext ctx;
    ctx.user_id = caller.user_id;
    ctx.library_ids = library_scope(caller);
    ctx.search_text = request.search_text;
    ctx.match_mode = request.match_mode;
    const std::string value = fmt::format("magic:{}", shelf.id);
    ctx.facets["shelf"].push_back(value);
    for (const auto& [key, values] : request.facets) {
        auto& into = ctx.facets[key];
        // The request may name this very shelf: each value counts once, as parse_facets keeps it.
        for (const auto& v : values) {
            if (std::find(into.begin(), into.end(), v) == into.end()) into.push_back(v);
        }
    }
    ctx.scope_facets = request.scope_facets;
    // Takes both the caller's id and the shelf owner's id, which differ when someone views another
    // user's public shelf.
    ctx.magic_shelf_filters.emplace(value, q::magic_shelf_filter::magic_shelf_filter_sql(shelf.filter_json, caller.user_id,
                                                                                        shelf.user_id));
    // A filter the request already holds under this same value replaces the one just built.
    for (const auto& [key, filter] : request.magic_shelf_filters) ctx.magic_shelf_filters.insert_or_assign(key, filter);
    // The shelves the request names, read once for it: its own rule is the one counted here.
    for (const auto& [key, ids] : request.magic_shelf_book_ids) {
        if (key != value) ctx.magic_shelf_book_ids.insert_or_assign(key, ids);
    }
    // Carried over unchanged, even if the shelf that set it is the one whose ids were skipped
    // above.
    ctx.magic_shelf_reads_clock = request.magic_shelf_reads_clock;
    return ctx;
}

}  // namespace folioark::api::browse
