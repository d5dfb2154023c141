/*
 * Builds the hrefs and link records of the browse answers: paging links around an offset, two sort
 * links per sort key, and one link per counted facet value. Each href is a path followed by the
 * request's query text, copied in unchanged, so the caller must pass it already encoded. Sort and
 * facet links can be made singly by position, and the group builders loop over those same
 * functions, so both ways give equal links.
 */
#include "api/browse/links.hpp"

#include <fmt/format.h>

namespace folioark::api::browse {

namespace q = core::query;

namespace {

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Folds A to Z only; bytes of non-ASCII letters must match exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// "{path}?{query}&{piece}", or "{path}?{piece}" for an empty query.
std::string with_piece(std::string_view path, std::string_view query, std::string_view piece) {
    if (query.empty()) return fmt::format("{}?{}", path, piece);
    return fmt::format("{}?{}&{}", path, query, piece);
}

}  // namespace

std::string with_query(std::string_view path, std::string_view query) {
    if (query.empty()) return std::string(path);
    return fmt::format("{}?{}", path, query);
}

BrowseLink page_link(std::string_view rel, std::string_view query, const q::CursorState& state, std::int64_t offset) {
    // The cursor keeps the rest of the given state and joins the href without percent encoding
    // here, unlike sort keys and facet values.
    const std::string cursor = q::book_browse::encode_cursor(q::book_browse::next_cursor_state(state, offset));
    return {{std::string(rel)}, with_piece(page_path, query, "cursor=" + cursor)};
}

std::vector<BrowseLink> page_links(std::string_view query, std::int64_t offset, std::int64_t limit, std::int64_t total,
                                   const q::CursorState& state) {
    std::vector<BrowseLink> links;
    links.push_back({{"facet"}, with_query(facets_path, query)});
    links.push_back(page_link("self", query, state, offset));
    links.push_back(page_link("first", query, state, 0));
    if (offset > 0) {
        const std::int64_t previous = offset - limit;
        // A short step back lands on the start: offset 30 with limit 50 gives -20, so the link
        // uses 0.
        links.push_back(page_link("previous", query, state, previous < 1 ? 0 : previous));
    }
    // Offsets near the top of the range would overflow the sum; such a page has no next.
    std::int64_t next = 0;
    // The total is exclusive: offset 50, limit 50 and total 100 give 100, and no next link.
    if (!__builtin_add_overflow(offset, limit, &next) && next < total) links.push_back(page_link("next", query, state, next));
    return links;
}

std::size_t sort_link_count() { return 2 * q::book_browse::sort_keys().size(); }

FacetLink sort_link(std::size_t index, std::string_view query) {
    // Two links share a key, ascending first: index 5 is the third key, descending. The index must
    // be below sort_link_count(), as nothing checks it here.
    const auto key = q::book_browse::sort_keys()[index / 2];
    const std::string encoded = percent_encode(key);
    if (index % 2 == 0) {
        return {{"sort"}, with_piece(page_path, query, "sort=" + encoded), std::string(json_link_type),
                fmt::format("{} ascending", key), std::string(key), std::nullopt};
    }
    return {{"sort"}, with_piece(page_path, query, "sort=-" + encoded), std::string(json_link_type),
            fmt::format("{} descending", key), fmt::format("-{}", key), std::nullopt};
}

FacetGroup sort_facet_group(std::string_view query) {
    FacetGroup group{{"sort", "sort", "Sort"}, {}};
    for (std::size_t i = 0; i < sort_link_count(); ++i) group.links.push_back(sort_link(i, query));
    return group;
}

FacetLink facet_link(std::string_view key, const q::FacetCountRow& v, const BrowseParams& params, std::string_view query) {
    bool selected = false;
    for (const auto& f : params.facet) {
        // Only the first colon splits, so a value may hold colons itself; a filter without one
        // selects nothing.
        const auto colon = f.find(':');
        if (colon == std::string::npos) continue;
        if (std::string_view(f).substr(0, colon) == key && same_ignoring_ascii_case(std::string_view(f).substr(colon + 1), v.value)) {
            selected = true;
            break;
        }
    }
    FacetLink link;
    if (selected) {
        link.rel = {"self", "facet"};
        // The query already carries this filter, so appending it again would only repeat it.
        link.href = with_query(page_path, query);
    } else {
        link.rel = {"facet"};
        // Key, colon and value are encoded together, so an ampersand within a value cannot start
        // another parameter.
        link.href = with_piece(page_path, query, "facet=" + percent_encode(fmt::format("{}:{}", key, v.value)));
    }
    link.title = v.label ? *v.label : v.value;
    link.value = v.value;
    link.properties = FacetProperties{v.count};
    return link;
}

FacetGroup facet_group(std::string_view key, std::string_view title, const std::vector<q::FacetCountRow>& values,
                       const BrowseParams& params, std::string_view query) {
    FacetGroup group{{"facet", std::string(key), std::string(title)}, {}};
    for (const auto& v : values) group.links.push_back(facet_link(key, v, params, query));
    return group;
}

}  // namespace folioark::api::browse
