#pragma once
// The magic shelves API: named, stored rule filters whose books are computed when they are
// shown. Everyone lists and reads their own and every public magic shelf; only the owner
// changes or deletes one, and an owner changes a public one only as an administrator.

#include "api/app/route.hpp"
#include "api/magic_shelves/records.hpp"
#include "core/repository/magic_shelf.hpp"

namespace folioark::api::magic_shelves {

// The preview's sample when none is asked for, and its ceiling.
inline constexpr std::int64_t default_sample_size = 20;
inline constexpr std::int64_t max_sample_size = 100;

MagicShelfDto magic_shelf_dto(const core::repository::magic_shelf::MagicShelfRow& row);

runtime::Task<http::Response> list_magic_shelves(http::Request& req, const Caller& caller);
runtime::Task<http::Response> save_magic_shelf(http::Request& req, const Caller& caller);
runtime::Task<http::Response> preview_magic_shelf(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_magic_shelf(http::Request& req, const Caller& caller);
runtime::Task<http::Response> delete_magic_shelf(http::Request& req, const Caller& caller);

}  // namespace folioark::api::magic_shelves
