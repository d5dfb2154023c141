#include "core/repository/user_library.hpp"

#include "core/repository/atomically.hpp"
#include "core/error/api_error.hpp"

#include <unordered_set>

namespace folioark::core::repository::user_library {

std::vector<library::LibraryRow> find_libraries_for_user(db::Connection& conn, std::int64_t user_id) {
    return conn.fetch_all<library::LibraryRow>(
        "SELECT l.* FROM library l\n"
        "         INNER JOIN user_library_mapping ulm ON l.id = ulm.library_id\n"
        "         WHERE ulm.user_id = ?\n"
        "         ORDER BY l.name",
        user_id);
}

std::vector<std::int64_t> find_library_ids_for_user(db::Connection& conn, std::int64_t user_id) {
    return conn.fetch_all<std::int64_t>(
        "SELECT DISTINCT library_id FROM user_library_mapping WHERE user_id = ? ORDER BY library_id", user_id);
}

void set_user_libraries(db::Connection& writer, std::int64_t user_id, std::span<const std::int64_t> library_ids) {
    // Without the unit, a failed insert would leave the user with part of the new list, and
    // a reader between the statements would see the user with no library at all.
    atomically(writer, [&](db::Connection& c) {
        c.execute("DELETE FROM user_library_mapping WHERE user_id = ?", user_id);
        for (const std::int64_t library_id : library_ids) {
            c.execute("INSERT INTO user_library_mapping (user_id, library_id) VALUES (?, ?)", user_id, library_id);
        }
    });
}

void assign_libraries(db::Connection& writer, std::int64_t user_id, std::span<const std::int64_t> library_ids) {
    std::vector<std::int64_t> once;
    std::unordered_set<std::int64_t> seen;
    for (const std::int64_t id : library_ids) {
        if (seen.insert(id).second) once.push_back(id);
    }
    atomically(writer, [&](db::Connection& c) {
        // Checked on the writer inside the unit that assigns, so no delete comes between the
        // check and the rows.
        for (const std::int64_t id : once) {
            if (!c.fetch_one<bool>("SELECT EXISTS (SELECT 1 FROM library WHERE id = ?)", id))
                throw ApiError::not_found("Library not found: " + std::to_string(id));
        }
        set_user_libraries(c, user_id, once);
    });
}

}  // namespace folioark::core::repository::user_library
