#pragma once
// The books users asked to send by e-mail, each kept from its request to its end: what the send
// needs (the ids of the book, the file and the provider, the recipient's address; never the
// book's bytes) and how it ended. A send is WAITING until its turn comes, SENDING while its
// transport runs, then SENT or FAILED with the reason; each end is written once, by whoever
// comes first (the send, or the stop that ends it), so a late end changes nothing.
//
// What the table keeps is bounded as it is written (core/users/user_bounds.hpp,
// `history::email_sends`): one user's waiting sends and all users' are bounded by the caller,
// and each admission removes the user's ended sends past the newest `ended_sends_kept`.

#include "core/db/connection.hpp"
#include "core/repository/row_columns.hpp"
#include "core/users/user_bounds.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::core::repository {

namespace email_send_status {
inline constexpr std::string_view waiting = "WAITING";
inline constexpr std::string_view sending = "SENDING";
inline constexpr std::string_view sent = "SENT";
inline constexpr std::string_view failed = "FAILED";
}  // namespace email_send_status

struct EmailSendRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string username;
    std::int64_t book_id = 0;
    std::int64_t book_file_id = 0;
    std::int64_t provider_id = 0;
    std::string recipient;
    std::string title;
    std::string status;
    std::optional<std::string> reason;
    std::string created_at;
    std::optional<std::string> ended_at;

    static constexpr auto columns() {
        using S = EmailSendRow;
        return fields::columns(fields::column("id", &S::id), fields::column("user_id", &S::user_id),
                               fields::column("username", &S::username), fields::column("book_id", &S::book_id),
                               fields::column("book_file_id", &S::book_file_id),
                               fields::column("provider_id", &S::provider_id), fields::column("recipient", &S::recipient),
                               fields::column("title", &S::title), fields::column("status", &S::status),
                               fields::column("reason", &S::reason), fields::column("created_at", &S::created_at),
                               fields::column("ended_at", &S::ended_at));
    }
    static EmailSendRow from_row(const db::Row& r);
};

// What a request keeps of a send.
struct EmailSendValues {
    std::int64_t user_id = 0;
    std::string username;
    std::int64_t book_id = 0;
    std::int64_t book_file_id = 0;
    std::int64_t provider_id = 0;
    std::string recipient;
    std::string title;
};

namespace email_send {

// The ended sends of one user that are kept: the newest.
inline constexpr std::int64_t ended_sends_kept = users::history_bound::ended_email_sends.max;

enum class Admission {
    Admitted,
    // The user has `user_waiting` sends waiting already.
    UserFull,
    // All users have `all_waiting` sends waiting already.
    AllFull,
};
struct Admitted {
    Admission outcome = Admission::Admitted;
    std::int64_t id = 0;
};

// Keeps the send as WAITING unless the user already has `user_waiting` sends waiting, or all
// users `all_waiting`; the counts and the insert run on the writer in the caller's transaction,
// so two requests at once cannot both take the last place. The texts are cut to their bounds.
// Then the user's ended sends past the newest ended_sends_kept are removed.
Admitted admit(db::Connection& writer, const EmailSendValues& values, std::int64_t user_waiting,
               std::int64_t all_waiting);
// Whether one more send of the user would be admitted now, for a look before the request's
// costly steps (admit decides).
Admission admission(db::Connection& c, std::int64_t user_id, std::int64_t user_waiting, std::int64_t all_waiting);

// The request that admitted the send could not start it (its book could not be copied): the
// record goes while it still waits, as if never admitted; false when it had moved on.
bool withdraw(db::Connection& writer, std::int64_t id);
// WAITING becomes SENDING; false when the send is no longer waiting (a stop ended it).
bool begin(db::Connection& writer, std::int64_t id);
// Ends a send that has not ended: SENT, or FAILED with the reason (cut to its bound); false when
// it had ended already.
bool end(db::Connection& writer, std::int64_t id, bool sent, std::string_view reason);
// Ends every send not ended yet as FAILED with `reason`, and returns them as they are now.
std::vector<EmailSendRow> end_unfinished(db::Connection& writer, std::string_view reason);
std::optional<EmailSendRow> find(db::Connection& c, std::int64_t id);

}  // namespace email_send
}  // namespace folioark::core::repository
