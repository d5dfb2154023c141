#pragma once
// Pushes a user's reading progress to their Hardcover account after a KOReader or Kobo
// progress update: finds the book and an edition on Hardcover, makes sure the user has a
// library entry for it and records the page reached in a read entry. Opt-in per user,
// best-effort, run detached; the user's token is used only towards Hardcover.

#include "service/secrets/secret_box.hpp"
#include "core/db/database.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/shared_places.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::service::hardcover_sync {

inline constexpr std::string_view log_target = "folioark_api::hardcover_sync";
inline constexpr std::string_view enabled_key = "hardcoverSyncEnabled";
inline constexpr std::string_view api_key_key = "hardcoverApiKey";

// A failure that ends a push; its text never holds the token.
class SyncFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct HardcoverUserBookRead {
    std::int64_t id = 0;
    std::optional<std::int64_t> edition_id;
    std::optional<std::string> started_at;
    std::optional<std::string> finished_at;
    std::optional<std::int64_t> progress_pages;
};
using UserBookRead = HardcoverUserBookRead;

struct HardcoverUserBook {
    std::int64_t id = 0;
    std::optional<std::int64_t> status_id;
    std::optional<std::int64_t> edition_id;
    std::vector<HardcoverUserBookRead> reads;
};

struct ResolvedHardcoverBook {
    std::int64_t book_id = 0;
    std::optional<std::int64_t> edition_id;
    std::optional<std::int64_t> pages;
};

// None for an entry that is no object or has no integer id; other members that are not of
// their kind stay absent.
std::optional<HardcoverUserBookRead> parse_user_book_read(const nlohmann::json& entry);
std::optional<HardcoverUserBook> parse_user_book(const nlohmann::json& object);

// round(total × percent / 100) half away from zero, saturated, then kept within 0..total.
std::int64_t progress_pages(std::int64_t total_pages, double progress_percent);
bool is_finished(double progress_percent);

// The text at /data/{operation}/error when it is not blank.
std::optional<std::string> graphql_error(const nlohmann::json& answer, std::string_view operation);

// One GraphQL request, limited to 30 seconds, on the one client every push shares (a single
// transfer thread, no cookies kept). Throws SyncFailure.
runtime::Task<nlohmann::json> graphql_request(const std::string& endpoint, const std::string& api_key,
                                              std::string_view query, nlohmann::json variables);

// Throws SyncFailure for the failures that end a push; every other outcome returns.
// `secrets` opens a token stored sealed; a plain stored token is used as it is.
runtime::Task<void> sync_progress(const core::db::Database& db, std::string endpoint, std::int64_t user_id,
                                  std::int64_t book_id, double progress_percent,
                                  secrets::SecretBoxHandle secrets = nullptr);
// Logs a failed push and returns.
runtime::Task<void> sync_progress_best_effort(core::db::Database db, std::string endpoint, std::int64_t user_id,
                                              std::int64_t book_id, double progress_percent,
                                              secrets::SecretBoxHandle secrets = nullptr);
// Hands the progress to the push of this user and book, the caller's answer never waiting for
// it: at most one push per user and book runs at a time, and a progress that arrives while one
// runs replaces any other still waiting (the latest wins) and is pushed when it ends. A new
// user and book starts its push detached on the current executor when it gets a place of the
// hardcover-pushes row (push_places: a whole over every user, and one user's share of it, so
// one device reporting many books at once never drops the others' pushes); past them the
// progress is dropped (logged), as a failed push would be. Answers whether the progress was
// taken.
runtime::Task<bool> push_progress(core::db::Database db, std::string endpoint, std::int64_t user_id,
                                  std::int64_t book_id, double progress_percent,
                                  secrets::SecretBoxHandle secrets = nullptr);
// The users and books with a push outstanding now.
std::size_t outstanding_pushes();
// The places the pushes under way hold, one each (the hardcover-pushes row of the places table).
runtime::SharedPlaces& push_places();

}  // namespace folioark::service::hardcover_sync
