#pragma once
// The schema migrations compiled into the program (src/core/db/migrations/*.sql) and the
// runner that applies them, recording each in `schema_migrations` with the SHA-384 of its
// text. Database::run_migrations is the one entry point of the program; apply_migrations is
// also used to stop a test database at an earlier version.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace folioark::core::db {

class Connection;

struct EmbeddedMigration {
    std::int64_t version;
    std::string_view description;
    std::string_view sql;
};

// Versions 1 to 31 in order.
std::span<const EmbeddedMigration> embedded_migrations();

// A refusal or failure of the runner, with its message as the runner words it. A failure of
// SQLite keeps SQLite's result code and system error, so that a damaged or unwritable file is
// still told apart from a refused migration.
class MigrateError : public std::runtime_error {
public:
    explicit MigrateError(const std::string& message, int sqlite_code = 0, int system_errno = 0)
        : std::runtime_error(message), sqlite_code_(sqlite_code), system_errno_(system_errno) {}

    // SQLite's result code as it reported it, extended where it gave one.
    int sqlite_code() const noexcept { return sqlite_code_; }
    int system_errno() const noexcept { return system_errno_; }

private:
    int sqlite_code_ = 0;
    int system_errno_ = 0;
};

// Where a run of the migrations took the catalogue: the highest schema version recorded
// before it (0 for a new catalogue) and after it, and how many migrations it applied.
struct MigrationOutcome {
    std::int64_t from_version = 0;
    std::int64_t to_version = 0;
    std::size_t applied = 0;
};

// Applies on `writer` every migration of `migrations` (with a version up to `up_to`, when
// given) that the bookkeeping table does not hold yet; before the first one it logs the
// versions the catalogue goes from and to. Throws MigrateError.
MigrationOutcome apply_migrations(Connection& writer, std::span<const EmbeddedMigration> migrations,
                                  std::optional<std::int64_t> up_to = std::nullopt);

}  // namespace folioark::core::db
