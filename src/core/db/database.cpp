#include "core/db/database.hpp"

#include <algorithm>

namespace folioark::core::db {

std::uint32_t Database::reader_pool_size(std::size_t processors) {
    if (processors == 0) processors = 4;
    return static_cast<std::uint32_t>(std::min<std::size_t>(std::max<std::size_t>(processors, 2), 8));
}

runtime::Task<Database> Database::connect(std::string path) {
    // Named options: g++ 12 destroys some temporaries of a co_await expression twice.
    PoolOptions writer_options{.path = path, .max_connections = 1, .read_only = false};
    PoolOptions reader_options{.path = path, .max_connections = reader_pool_size(runtime::available_cpus()), .read_only = true};
    Pool writer = co_await Pool::connect(std::move(writer_options));
    Pool reader = co_await Pool::connect(std::move(reader_options));
    co_await writer.run([](Connection& c) {
        // Each its own statement, in this order; the page cache applies to this connection only.
        for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", "PRAGMA foreign_keys = ON",
                                   "PRAGMA busy_timeout = 5000", "PRAGMA cache_size = -64000", "PRAGMA temp_store = MEMORY",
                                   "PRAGMA mmap_size = 268435456"}) {
            c.execute_script(pragma);
        }
    });
    co_await reader.run([](Connection& c) { c.execute_script("PRAGMA foreign_keys = ON"); });
    co_return Database(std::move(writer), std::move(reader));
}

}  // namespace folioark::core::db
