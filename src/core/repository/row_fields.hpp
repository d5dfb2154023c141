#pragma once
// Field readers for the catalogue's row records (book, file, library, shelf …). They differ
// from the plain `Row::get` in two ways the catalogue rows rely on:
//   - a NULL in a required field reads as empty text, 0 or false (a required stored enum
//     then fails, since the empty text names no variant), so a row that a hand edit or an
//     old migration left with a NULL stays readable;
//   - text must be valid UTF-8: SQLite stores whatever bytes it is given, and a row that
//     would hand invalid text on to the JSON writer fails here, naming its column.
// A value of another storage class fails the row with the column's name, as `Row::get` does.
// The 64-bit float reader accepts REAL only (a REAL column stores whole numbers as reals).

#include "core/db/connection.hpp"
#include "core/repository/row_columns.hpp"
#include "platform/json/text_util.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace folioark::core::repository::fields {

namespace detail {
inline std::string checked_text(const db::Row& r, int i) {
    const db::ValueKind k = r.kind(i);
    if (k != db::ValueKind::Text) db::fail_kind(r, i, "TEXT", k);
    const std::string_view t = r.text(i);
    if (!json::is_valid_utf8(t)) r.fail(i, "invalid utf-8 sequence in text");
    return std::string(t);
}
}  // namespace detail

inline std::optional<std::string> opt_text(const db::Row& r, std::string_view name) {
    const int i = r.index_of(name);
    if (r.kind(i) == db::ValueKind::Null) return std::nullopt;
    return detail::checked_text(r, i);
}
inline std::string text(const db::Row& r, std::string_view name) { return opt_text(r, name).value_or(std::string()); }

inline std::optional<std::int64_t> opt_int64(const db::Row& r, std::string_view name) {
    return r.get<std::optional<std::int64_t>>(name);
}
inline std::int64_t int64(const db::Row& r, std::string_view name) { return opt_int64(r, name).value_or(0); }

// 32-bit fields: a stored integer outside the signed 32-bit range fails the row.
inline std::optional<std::int32_t> opt_int32(const db::Row& r, std::string_view name) {
    return r.get<std::optional<std::int32_t>>(name);
}

inline std::optional<bool> opt_flag(const db::Row& r, std::string_view name) { return r.get<std::optional<bool>>(name); }
inline bool flag(const db::Row& r, std::string_view name) { return opt_flag(r, name).value_or(false); }

inline std::optional<double> opt_real(const db::Row& r, std::string_view name) {
    const int i = r.index_of(name);
    const db::ValueKind k = r.kind(i);
    if (k == db::ValueKind::Null) return std::nullopt;
    if (k != db::ValueKind::Real) db::fail_kind(r, i, "REAL", k);
    return r.real(i);
}

// A strictly read value whose NULL reads as the type's empty value (0, "", false), without
// the UTF-8 check of `text`.
template <class T>
T or_empty(const db::Row& r, std::string_view name) {
    return r.get<std::optional<T>>(name).value_or(T{});
}

template <db::StoredEnum E>
std::optional<E> opt_enum(const db::Row& r, std::string_view name) {
    return r.get<std::optional<E>>(name);
}
template <db::StoredEnum E>
E stored_enum(const db::Row& r, std::string_view name) {
    const int i = r.index_of(name);
    if (r.kind(i) == db::ValueKind::Null) {
        r.fail(i, "invalid value \"\" for enum " + std::string(stored_enum_name(E{})));
    }
    return r.get<E>(i);
}

// ---- row records declared once (row_columns.hpp) -------------------------------------------

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class M>
M read_column(const db::Row& r, std::string_view name) {
    if constexpr (std::is_same_v<M, std::string>) return text(r, name);
    else if constexpr (std::is_same_v<M, std::optional<std::string>>) return opt_text(r, name);
    else if constexpr (std::is_same_v<M, std::int64_t>) return int64(r, name);
    else if constexpr (std::is_same_v<M, std::optional<std::int64_t>>) return opt_int64(r, name);
    else if constexpr (std::is_same_v<M, std::int32_t>) return opt_int32(r, name).value_or(0);
    else if constexpr (std::is_same_v<M, std::optional<std::int32_t>>) return opt_int32(r, name);
    else if constexpr (std::is_same_v<M, bool>) return flag(r, name);
    else if constexpr (std::is_same_v<M, std::optional<bool>>) return opt_flag(r, name);
    else if constexpr (std::is_same_v<M, double>) return opt_real(r, name).value_or(0.0);
    else if constexpr (std::is_same_v<M, std::optional<double>>) return opt_real(r, name);
    else if constexpr (is_optional<M>::value) return opt_enum<typename M::value_type>(r, name);
    else return stored_enum<M>(r, name);
}
}  // namespace detail

namespace detail {
template <bool Strict, class T, class C>
void fill(const db::Row& r, T& out, const C& c) {
    using M = std::remove_cvref_t<decltype(out.*(c.member))>;
    if (c.read) out.*(c.member) = c.read(r, c.name);
    else if constexpr (Strict) out.*(c.member) = r.get<M>(c.name);
    else out.*(c.member) = read_column<M>(r, c.name);
}

template <bool Strict, class T>
T decode_as(const db::Row& r) {
    T out{};
    meta::apply([&](const auto&... c) { (fill<Strict>(r, out, c), ...); }, T::columns());
    return out;
}
}  // namespace detail

// The record T filled from its declared columns, each through the reader its member's type
// calls for (text, opt_text, int64, flag, stored_enum ...) unless the column names its own.
template <class T>
T decode(const db::Row& r) {
    return detail::decode_as<false, T>(r);
}

// The same with the database layer's strict reading of every column (Row::get: a NULL in a
// non-optional member fails the row), for the records that have always been read that way.
template <class T>
T decode_strict(const db::Row& r) {
    return detail::decode_as<true, T>(r);
}

}  // namespace folioark::core::repository::fields
