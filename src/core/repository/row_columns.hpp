#pragma once
// How a row record declares its columns once: each column's name and the member it fills.
// The decoder (fields::decode in row_fields.hpp) follows from that list and the members'
// types, so a column is added or renamed in one place.
//
//   struct LibraryPathRow {
//       std::int64_t id = 0;
//       std::string path;
//       static constexpr auto columns() {
//           using S = LibraryPathRow;
//           return fields::columns(fields::column("id", &S::id), fields::column("path", &S::path));
//       }
//       static LibraryPathRow from_row(const db::Row& r);  // fields::decode<LibraryPathRow>(r)
//   };

#include "platform/meta/flat_tuple.hpp"

#include <string_view>

namespace folioark::core::db {
class Row;
}

namespace folioark::core::repository::fields {

template <class S, class M>
struct Column {
    std::string_view name;
    M S::*member;
    // A reader of the column's own, for a value that neither the record's lenient nor its
    // strict rule reads (an aggregate that comes back as an integer or as text, say).
    M (*read)(const db::Row&, std::string_view) = nullptr;
};

template <class S, class M>
constexpr Column<S, M> column(std::string_view name, M S::*member) {
    return {name, member};
}

template <class S, class M>
constexpr Column<S, M> column(std::string_view name, M S::*member, M (*read)(const db::Row&, std::string_view)) {
    return {name, member, read};
}

template <class... C>
constexpr meta::FlatTuple<C...> columns(C... c) {
    return meta::flat_tuple(c...);
}

}  // namespace folioark::core::repository::fields
