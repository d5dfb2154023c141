#pragma once

#include "core/blob/object_key.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

// Small pure helpers of the library scan: recognising canonical payload keys, reading a
// library's allowed formats and reading stored timestamps. None of them fails: input they
// cannot use gives an absent result.
namespace folioark::media::scan {

// "books/{book id}/{file id}.{ext}" -> (book id, file id) (object_key.hpp).
using core::blob::parse_object_key;

// The `allowed_formats` column of a library: "EPUB,PDF" or a JSON array of names. Absent
// means no restriction. Names come back upper-cased.
std::optional<std::set<std::string>> library_allowed_formats(const std::optional<std::string>& allowed_formats);

using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;

// "2024-01-02 03:04:05" (as SQLite's datetime('now') writes), "2024-01-02T03:04:05.250"
// (both UTC), or an RFC 3339 text with its offset.
std::optional<UtcTime> parse_stored_timestamp(const std::optional<std::string>& text);

}  // namespace folioark::media::scan
