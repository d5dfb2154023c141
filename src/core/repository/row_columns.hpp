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

#include <string_view>
#include <tuple>

namespace folioark::core::repository::fields {

template <class S, class M>
struct Column {
    std::string_view name;
    M S::*member;
};

template <class S, class M>
constexpr Column<S, M> column(std::string_view name, M S::*member) {
    return {name, member};
}

template <class... C>
constexpr std::tuple<C...> columns(C... c) {
    return {c...};
}

}  // namespace folioark::core::repository::fields
