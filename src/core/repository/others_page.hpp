#pragma once
// The page of other users' public shelves (or magic shelves) a reader is shown, which no one
// owner can fill: the owners take turns, each one's first shelf by name, then each one's
// second, and so on, owners in the order their accounts were made. However many public shelves
// one user keeps, and however they name them, they take one place a turn, and every other
// owner's first shelf stays on the page while there are no more owners than places and it fits
// the page's bytes beside the first shelves no larger than it (a turn's smaller rows count
// first against the bytes, so large ones cannot push a smaller one off).

#include <cstdint>
#include <string>
#include <string_view>

namespace folioark::core::repository {

struct OthersPage {
    std::string_view table;  // "shelf" or "magic_shelf", with an index idx_<table>_public_owner
                             // on (is_public, user_id, name)
    std::int64_t rows = 0;   // places on the page
    std::int64_t bytes = 0;  // what the page's rows may hold together, by `size_sql`
    std::string_view size_sql;  // a row's bytes, over the table's columns as `m`
};

// A statement whose rows are the ids of the page shown to `user_id`: at most `rows` of them, in
// turn order, and none past the one that brings their size over `bytes`, counted in turn order
// and within a turn smallest first. It reads at most
// `rows` owners' first `rows` index entries, and the rows of the page itself.
std::string others_page_ids_sql(const OthersPage& page, std::int64_t user_id);

}  // namespace folioark::core::repository
