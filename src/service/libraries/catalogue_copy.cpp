#include "service/libraries/catalogue_copy.hpp"

#include "core/repository/catalogue_copy.hpp"

#include <exception>

namespace folioark::service::libraries {

runtime::Task<std::int64_t> copy_catalogue(const core::db::Database& db, std::string file) {
    // Noted before the copy is taken: a change meanwhile keeps every version it replaces that the
    // copy may name, and once the copy is whole, every version served while it was taken.
    const auto id = co_await db.write([](core::db::Connection& c) { return core::repository::catalogue_copy::begin(c); });
    std::exception_ptr failure;
    try {
        // The path is bound, never pasted into the statement: whatever it holds stays a file name.
        co_await db.write([&file](core::db::Connection& c) { c.execute("VACUUM INTO ?", file); });
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        auto forgetting = forget_catalogue_copy(db, id);
        co_await std::move(forgetting);
        std::rethrow_exception(failure);
    }
    // A note whose end is lost names what was served when the copy began: a few versions more
    // kept for the window, never one less.
    auto ending = db.write([id](core::db::Connection& c) { core::repository::catalogue_copy::end(c, id); });
    co_await runtime::failure_of(std::move(ending));
    co_return id;
}

runtime::Task<void> forget_catalogue_copy(const core::db::Database& db, std::int64_t id) {
    auto forgetting = db.write([id](core::db::Connection& c) { core::repository::catalogue_copy::forget(c, id); });
    co_await runtime::failure_of(std::move(forgetting));
}

}  // namespace folioark::service::libraries
