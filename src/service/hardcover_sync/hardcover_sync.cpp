/*
 * Pushes a user's reading progress in one book to the Hardcover GraphQL API. push_progress admits
 * a push when a place is free, or leaves the new percentage with the push already under way for
 * that user and book; push_until_current then repeats the sync until nothing waits. One sync reads
 * settings and metadata, opens the token, resolves the remote book and edition, makes sure the
 * user has an entry for it, and updates or inserts a read. Requests go through graphql_request,
 * which reports failures as SyncFailure. The map of pushes is shared between threads and is
 * touched only under its lock.
 */
#include "service/hardcover_sync/hardcover_sync.hpp"

#include "core/repository/book_metadata.hpp"
#include "core/repository/user_settings.hpp"
#include "metadata/http/provider_client.hpp"
#include "metadata/utils/utils.hpp"
#include "platform/http/response.hpp"
#include "platform/json/bounded_parse.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/places.hpp"
#include "platform/text/unicode.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

namespace folioark::service::hardcover_sync {

namespace {

using Json = nlohmann::json;
namespace repo = core::repository;

// Spliced into the three queries that return a user book, so parse_user_book finds the same fields
// whether the entry was looked up, inserted or updated.
constexpr std::string_view user_book_fields =
    "id status_id edition_id user_book_reads { id edition_id started_at finished_at progress progress_pages }";

// The editions are narrowed to those with one of the given ISBNs and cut to the one with the most
// users. The two default editions are asked for as well, because resolve_book_by_id falls back on
// them when no ISBN matches.
const std::string book_with_editions_query =
    "query GetBookWithEditions($bookId: Int!, $isbn13: String, $isbn10: String) {\n"
    "  books(where: {id: {_eq: $bookId}}, limit: 1) {\n"
    "    id pages\n"
    "    default_ebook_edition { id pages }\n"
    "    default_physical_edition { id pages }\n"
    "    editions(where: {_or: [{isbn_13: {_eq: $isbn13}}, {isbn_10: {_eq: $isbn10}}]}, "
    "order_by: {users_count: desc}, limit: 1) { id pages }\n"
    "  }\n"
    "}\n";

// The ISBN filter stands twice on purpose: the outer one picks a book that has such an edition,
// the inner one makes the returned edition the matching one and not just any edition of that book.
const std::string books_by_isbn_query =
    "query GetBooksByIsbn($isbn13: String, $isbn10: String) {\n"
    "  books(where: {editions: {_or: [{isbn_13: {_eq: $isbn13}}, {isbn_10: {_eq: $isbn10}}]}}, "
    "order_by: {editions_aggregate: {max: {users_count: desc}}}, limit: 1) {\n"
    "    id pages\n"
    "    editions(where: {_or: [{isbn_13: {_eq: $isbn13}}, {isbn_10: {_eq: $isbn10}}]}, "
    "order_by: {users_count: desc}, limit: 1) { id pages }\n"
    "  }\n"
    "}\n";

// Doubled braces are fmt's escape for a single one; the lone pair takes the shared field list. A
// brace added to this text must be doubled too.
const std::string user_book_query = fmt::format(
    "query GetUserBookAndReads($bookId:Int!) {{\n  me {{\n    user_books(where: {{book_id:{{_eq: $bookId}}}}) {{ {} }}\n  }}\n}}\n",
    user_book_fields);

const std::string insert_user_book_query = fmt::format(
    "mutation InsertUserBook($object: UserBookCreateInput!) {{\n"
    "  insert_user_book(object: $object) {{ user_book {{ {} }} error }}\n}}\n",
    user_book_fields);

const std::string update_user_book_query = fmt::format(
    "mutation UpdateUserBook($userBookId: Int!, $userBookObject: UserBookUpdateInput!) {{\n"
    "  update_user_book(id: $userBookId, object: $userBookObject) {{ id error user_book {{ {} }} }}\n}}\n",
    user_book_fields);

const std::string insert_read_query =
    "mutation InsertUserBookRead($userBookId: Int!, $userBookReadObject: DatesReadInput!) {\n"
    "  insert_user_book_read(user_book_id: $userBookId, user_book_read: $userBookReadObject) { user_book_read { id } "
    "error }\n}\n";

const std::string update_read_query =
    "mutation UpdateUserBookRead($userBookReadId: Int!, $userBookReadObject: DatesReadInput!) {\n"
    "  update_user_book_read(id: $userBookReadId, object: $userBookReadObject) { id error }\n}\n";

// Follows the keys through nested objects and returns a pointer into `value`, so the document must
// outlive the result. A missing key or a step that is not an object gives nullptr: with {"data":
// null}, the path data, me stops at the null. A last key that holds JSON null still gives a
// pointer, which is why callers check the type as well.
const Json* find(const Json& value, std::initializer_list<std::string_view> path) {
    const Json* at = &value;
    for (auto key : path) {
        if (!at->is_object()) return nullptr;
        auto it = at->find(std::string(key));
        if (it == at->end()) return nullptr;
        at = &*it;
    }
    return at;
}

// Takes the result of find directly, null pointer included. Only whole JSON numbers count: 12
// gives 12, while 12.5 and "12" give nothing.
std::optional<std::int64_t> integer(const Json* v) {
    if (!v || !v->is_number_integer()) return std::nullopt;
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        // Above the signed maximum the cast below would come out negative, so such a number is
        // treated as absent.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    return v->get<std::int64_t>();
}

std::optional<std::string> string_of(const Json* v) {
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::string shown(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "none"; }

// Absent values are sent as an explicit JSON null, so the key stays in the object.
Json or_null(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }
Json or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The current day in UTC, as system_clock counts it, with month and day padded to two digits. Near
// midnight it can differ from the date where the user is.
std::string today() {
    const auto day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    const std::chrono::year_month_day ymd(day);
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
}

// An empty string counts as absent, both for the token and for the ISBNs.
bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

// Shared by every push; never destroyed, as a push may still be ending when the process does.
const metadata::http::ProviderClient& push_client() {
    // A function-local static is initialised once, even when the first pushes arrive on several
    // threads together.
    static const auto* client =
        new metadata::http::ProviderClient(metadata::http::ClientSettings{.timeout = std::chrono::seconds(30)});
    return *client;
}

// The pushes under way, one for each user and book, with the progress waiting behind each. A
// key is present from the start of its push until it ends with nothing waiting, and holds its
// place of the hardcover-pushes row as long: the place is taken and given back under `lock`,
// with the key, so the two never disagree.
struct Push {
    runtime::SharedPlace place;
    // The newest percentage reported while the push runs. A later report overwrites it, so values
    // in between are not sent; empty means that nothing waits.
    std::optional<double> next;
};

struct Pushes {
    std::mutex lock;
    // Keyed by user id, then book id. Both have the same type, so a swapped pair would compile and
    // simply miss the entry.
    std::map<std::pair<std::int64_t, std::int64_t>, Push> waiting;
    std::shared_ptr<runtime::SharedPlaces> places = runtime::make_places(runtime::Place::HardcoverPushes);
};

// Never destroyed, as a push may still be ending when the process does.
Pushes& pushes() {
    static auto* all = new Pushes();
    return *all;
}

struct Progress {
    std::int64_t user_id;
    std::int64_t book_id;
    double percent;
    std::int64_t total_pages;
    std::int64_t pages;
    bool finished;
};

// Picks the edition in a fixed order: the one matching an ISBN, then the default ebook, then the
// default physical one, the first with a usable id winning. Without any of them there is no result
// and the caller skips the sync, even if the book itself has a page count. A failed request leaves
// as SyncFailure.
runtime::Task<std::optional<ResolvedHardcoverBook>> resolve_book_by_id(const std::string& endpoint,
                                                                       const std::string& key, std::int64_t id,
                                                                       const std::optional<std::string>& isbn13,
                                                                       const std::optional<std::string>& isbn10) {
    Json variables = {{"bookId", id}, {"isbn13", isbn13.value_or("")}, {"isbn10", isbn10.value_or("")}};
    const Json answer = co_await graphql_request(endpoint, key, book_with_editions_query, std::move(variables));
    const Json* books = find(answer, {"data", "books"});
    if (!books || !books->is_array() || books->empty()) {
        log::warn(log_target, "Book ID not found on Hardcover", {{"book_id", id}});
        co_return std::nullopt;
    }
    // `book` and `edition` refer into `answer`, which has to stay unchanged until `out` has copied
    // the numbers.
    const Json& book = books->front();
    const Json* edition = nullptr;
    if (const Json* editions = find(book, {"editions"}); editions && editions->is_array() && !editions->empty() &&
                                                          integer(find(editions->front(), {"id"}))) {
        edition = &editions->front();
    } else if (const Json* ebook = find(book, {"default_ebook_edition"}); ebook && integer(find(*ebook, {"id"}))) {
        edition = ebook;
    } else if (const Json* physical = find(book, {"default_physical_edition"}); physical && integer(find(*physical, {"id"}))) {
        edition = physical;
    }
    if (!edition) {
        log::warn(log_target, "No edition found for Hardcover book", {{"book_id", id}});
        co_return std::nullopt;
    }
    ResolvedHardcoverBook out{id, integer(find(*edition, {"id"})), integer(find(*edition, {"pages"}))};
    // An edition without a page count borrows the book's: with null on the edition and 320 on the
    // book, 320 is used. If both lack it, sync_progress stops later on.
    if (!out.pages) out.pages = integer(find(book, {"pages"}));
    log::info(log_target, "Resolved Hardcover book",
              {{"book_id", id}, {"edition_id", shown(out.edition_id)}, {"pages", shown(out.pages)}});
    co_return out;
}

// Has no default edition to fall back on, unlike the lookup by id: an answer without a matching
// edition gives no result. A matching edition without a usable id is still accepted for its page
// count, and edition_id is then empty.
runtime::Task<std::optional<ResolvedHardcoverBook>> resolve_book_by_isbn(const std::string& endpoint,
                                                                         const std::string& key,
                                                                         const std::optional<std::string>& isbn13,
                                                                         const std::optional<std::string>& isbn10) {
    Json variables = {{"isbn13", isbn13.value_or("")}, {"isbn10", isbn10.value_or("")}};
    const Json answer = co_await graphql_request(endpoint, key, books_by_isbn_query, std::move(variables));
    const Json* books = find(answer, {"data", "books"});
    if (!books || !books->is_array() || books->empty()) {
        log::warn(log_target, "No books found on Hardcover for ISBN",
                  {{"isbn13", isbn13.value_or("")}, {"isbn10", isbn10.value_or("")}});
        co_return std::nullopt;
    }
    const Json& book = books->front();
    const Json* editions = find(book, {"editions"});
    if (!editions || !editions->is_array() || editions->empty()) {
        log::warn(log_target, "No valid editions found for ISBN",
                  {{"isbn13", isbn13.value_or("")}, {"isbn10", isbn10.value_or("")}});
        co_return std::nullopt;
    }
    const auto id = integer(find(book, {"id"}));
    // The user's entry is looked up and created by this id, so a book without one is of no use.
    if (!id) co_return std::nullopt;
    const Json& edition = editions->front();
    ResolvedHardcoverBook out{*id, integer(find(edition, {"id"})), integer(find(edition, {"pages"}))};
    if (!out.pages) out.pages = integer(find(book, {"pages"}));
    log::info(log_target, "Resolved Hardcover book by ISBN",
              {{"book_id", *id}, {"edition_id", shown(out.edition_id)}, {"pages", shown(out.pages)}});
    co_return out;
}

// A mutation whose request failed or whose answer names an error: logged, and no result.
runtime::Task<std::optional<Json>> mutate(const std::string& endpoint, const std::string& key, const std::string& query,
                                          Json variables, std::string_view operation, std::string_view failed_text,
                                          std::string_view error_text) {
    std::optional<Json> answer;
    std::optional<std::string> failure;
    try {
        answer = co_await graphql_request(endpoint, key, query, std::move(variables));
    } catch (const SyncFailure& e) {
        // Only SyncFailure becomes an empty result here; any other exception leaves mutate and
        // ends the whole sync.
        failure = e.what();
    }
    if (failure) {
        log::error(log_target, failed_text, {{"error", *failure}});
        co_return std::nullopt;
    }
    // A request can succeed while the mutation itself was refused, which is told in its own
    // `error` field. `operation` must therefore be the mutation's field name in the query text,
    // such as update_user_book, or the refusal would go unnoticed.
    if (auto error = graphql_error(*answer, operation)) {
        log::warn(log_target, error_text, {{"error", *error}});
        co_return std::nullopt;
    }
    co_return answer;
}

}  // namespace

// The id is required because a later update addresses the read by it. The other fields are
// optional, and a value of the wrong type is taken as absent.
std::optional<HardcoverUserBookRead> parse_user_book_read(const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    const auto id = integer(find(entry, {"id"}));
    if (!id) return std::nullopt;
    HardcoverUserBookRead read;
    read.id = *id;
    read.edition_id = integer(find(entry, {"edition_id"}));
    read.started_at = string_of(find(entry, {"started_at"}));
    read.finished_at = string_of(find(entry, {"finished_at"}));
    read.progress_pages = integer(find(entry, {"progress_pages"}));
    return read;
}

// Accepts any JSON value: a null user_book in a mutation's answer has no id to find and so gives
// nothing.
std::optional<HardcoverUserBook> parse_user_book(const Json& object) {
    const auto id = integer(find(object, {"id"}));
    if (!id) return std::nullopt;
    HardcoverUserBook book;
    book.id = *id;
    book.status_id = integer(find(object, {"status_id"}));
    book.edition_id = integer(find(object, {"edition_id"}));
    if (const Json* reads = find(object, {"user_book_reads"}); reads && reads->is_array()) {
        for (const auto& entry : *reads) {
            // A read that does not parse is dropped without losing the book. The others keep their
            // order, which matters because sync_progress works on the last one.
            if (auto read = parse_user_book_read(entry)) book.reads.push_back(std::move(*read));
        }
    }
    return book;
}

// Rounds to the nearest page and stays between 0 and the total. With 320 pages, 33.3 percent is
// 106.56 and gives 107, 120 percent is 384 and gives 320, and -5 percent is -16 and gives 0. A
// negative total gives 0.
std::int64_t progress_pages(std::int64_t total_pages, double progress_percent) {
    const double raw = std::round(static_cast<double>(total_pages) * (progress_percent / 100.0));
    std::int64_t pages;
    // Casting NaN or a double outside the range of int64 is undefined behaviour, so these cases
    // are settled before the cast. The upper literal rounds to 2^63 as a double, one past the
    // largest int64, hence >= and not >.
    if (std::isnan(raw)) pages = 0;
    else if (raw >= 9223372036854775807.0) pages = std::numeric_limits<std::int64_t>::max();
    else if (raw <= -9223372036854775808.0) pages = std::numeric_limits<std::int64_t>::min();
    else pages = static_cast<std::int64_t>(raw);
    // The inner max keeps the upper bound from falling below 0, which std::clamp requires.
    return std::clamp<std::int64_t>(pages, 0, std::max<std::int64_t>(total_pages, 0));
}

// Independent of the page count sent: at 99 percent of 320 pages the read gets 317 pages and a
// finish date too. 98.9 is not finished, and NaN compares false.
bool is_finished(double progress_percent) { return progress_percent >= 99.0; }

// The error text a mutation puts in its own field, returned untrimmed. A missing, null or blank
// one means no error.
std::optional<std::string> graphql_error(const Json& answer, std::string_view operation) {
    const auto text = string_of(find(answer, {"data", operation, "error"}));
    if (!text || text::trim(*text).empty()) return std::nullopt;
    return text;
}

// Posts the query and returns the whole answer, with the results still under `data`. Throws
// SyncFailure when the request fails, the status is outside 200 to 299, the body is not readable
// JSON, or the answer lists errors, of which only the first one's message is kept. An error inside
// a mutation's field is left to mutate.
runtime::Task<Json> graphql_request(const std::string& endpoint, const std::string& api_key, std::string_view query,
                                    Json variables) {
    Json body = Json::object();
    body["query"] = std::string(query);
    body["variables"] = std::move(variables);
    const auto& client = push_client();
    metadata::http::Page page;
    std::optional<std::string> failure;
    try {
        metadata::http::Headers headers;
        headers.emplace_back("Authorization", "Bearer " + api_key);
        headers.emplace_back("Content-Type", "application/json");
        // By default dump throws on text that is not valid UTF-8; with `replace` the bad bytes
        // become replacement characters and the request still goes out.
        page = co_await client.post(endpoint, std::move(headers), body.dump(-1, ' ', false, Json::error_handler_t::replace));
    } catch (const metadata::http::FetchError& e) {
        failure = e.what();
    }
    if (failure) throw SyncFailure("Hardcover API request failed: " + *failure);
    if (page.status < 200 || page.status > 299) {
        throw SyncFailure(fmt::format("Hardcover API returned status {} {}", page.status,
                                      folioark::http::reason_phrase(static_cast<int>(page.status))));
    }
    // A failed parse comes back as a discarded value with its reason in this string, so
    // is_discarded must be checked before the answer is used.
    std::string unreadable;
    auto parsing = folioark::json::parse_outside_blocking(page.body, &unreadable);
    Json answer = co_await std::move(parsing);
    if (answer.is_discarded()) throw SyncFailure("Failed to parse Hardcover response: " + unreadable);
    // GraphQL servers commonly report errors with a success status, so passing the status check
    // above is not enough.
    if (const Json* errors = find(answer, {"errors"}); errors && errors->is_array() && !errors->empty()) {
        const auto message = string_of(find(errors->front(), {"message"}));
        throw SyncFailure("Hardcover GraphQL error: " + message.value_or("Unknown GraphQL error"));
    }
    co_return answer;
}

// One full sync. Returns quietly when syncing is off, the token or metadata is missing, or the
// book or its page count cannot be resolved. Database, token and lookup failures are thrown as
// SyncFailure, while a failed mutation is logged and ends the sync. `db` is held by reference
// across suspensions, so the caller must keep it alive until the task is done.
runtime::Task<void> sync_progress(const core::db::Database& db, std::string endpoint, std::int64_t user_id,
                                  std::int64_t book_id, double progress_percent, secrets::SecretBoxHandle secrets) {
    struct Stored {
        std::optional<std::string> enabled, key;
        std::optional<repo::book_metadata::BookMetadataRow> metadata;
    };
    Stored stored;
    std::optional<std::string> failure;
    try {
        // Stops at the first thing that is lacking, so a user with syncing off costs one row and
        // the token is not even loaded.
        stored = co_await db.read([user_id, book_id](core::db::Connection& c) {
            Stored s;
            if (auto row = repo::user_settings::find(c, user_id, enabled_key)) s.enabled = row->setting_value;
            if (s.enabled != "true") return s;
            if (auto row = repo::user_settings::find(c, user_id, api_key_key)) s.key = row->setting_value;
            if (!present(s.key)) return s;
            s.metadata = repo::book_metadata::find_by_book_id(c, book_id);
            return s;
        });
    } catch (const std::exception& e) {
        failure = std::string("Database error: ") + e.what();
    }
    if (failure) throw SyncFailure(*failure);
    // The read returns a partly filled Stored in each of these cases, so they are checked again
    // here. An absent setting compares unequal to "true".
    if (stored.enabled != "true" || !present(stored.key) || !stored.metadata) co_return;
    // The token is kept sealed at rest; one stored before sealing existed is still plain text.
    std::string opened;
    if (secrets) {
        try {
            opened = secrets->open(*stored.key);
        } catch (const secrets::SecretError& e) {
            throw SyncFailure(e.what());
        }
    } else if (secrets::SecretBox::is_sealed(*stored.key)) {
        // Going on would send the sealed text itself as the bearer token.
        throw SyncFailure("The stored Hardcover token is sealed and no key is at hand to open it");
    } else {
        opened = *stored.key;
    }
    const std::string& key = opened;
    const auto& meta = *stored.metadata;

    std::optional<ResolvedHardcoverBook> resolved;
    // A stored Hardcover id takes precedence over the ISBNs. One that is not a number is logged
    // and ends the sync without trying them; a blank one counts as none.
    if (meta.hardcover_book_id && !text::trim(*meta.hardcover_book_id).empty()) {
        if (auto id = ::folioark::metadata::utils::parse_i64(*meta.hardcover_book_id)) {
            resolved = co_await resolve_book_by_id(endpoint, key, *id, meta.isbn_13, meta.isbn_10);
        } else {
            log::warn(log_target, "Invalid Hardcover book ID format", {{"hardcover_book_id", *meta.hardcover_book_id}});
        }
    } else if (present(meta.isbn_13) || present(meta.isbn_10)) {
        resolved = co_await resolve_book_by_isbn(endpoint, key, meta.isbn_13, meta.isbn_10);
    } else {
        log::debug(log_target, "Cannot resolve Hardcover book: no bookId or ISBN provided");
    }
    if (!resolved) {
        log::debug(log_target, "Hardcover sync skipped: book not found on Hardcover", {{"book_id", book_id}});
        co_return;
    }
    // With a total of 0, progress_pages would give page 0 for every percentage.
    if (!resolved->pages || *resolved->pages <= 0) {
        log::warn(log_target, "Hardcover sync failed: no page count information, cannot calculate progress in pages",
                  {{"book_id", book_id}});
        co_return;
    }
    const std::int64_t total = *resolved->pages;
    const std::int64_t pages = progress_pages(total, progress_percent);
    const bool finished = is_finished(progress_percent);
    log::info(log_target, "Hardcover progress calculation",
              {{"user_id", user_id}, {"progress_percent", progress_percent}, {"total_pages", total}, {"progress_pages", pages}});

    Json lookup = Json::object();
    lookup["bookId"] = resolved->book_id;
    const Json found = co_await graphql_request(endpoint, key, user_book_query, std::move(lookup));
    std::optional<HardcoverUserBook> user_book;
    // `me` is a list in the answer, and its user_books are already filtered to this book, so the
    // first of each is taken. An entry without a usable id leaves `user_book` empty and leads to
    // the insert below.
    if (const Json* me = find(found, {"data", "me"}); me && me->is_array() && !me->empty()) {
        if (const Json* books = find(me->front(), {"user_books"}); books && books->is_array() && !books->empty()) {
            user_book = parse_user_book(books->front());
        }
    }

    const auto& edition = resolved->edition_id;
    // Brings the entry to status 2 with the resolved edition. A missing entry is inserted, and one
    // that already matches is used as it is. Status 3 with finished progress ends the sync, but
    // status 3 with 40 percent is updated back to 2. An unresolved edition never counts as a
    // match, so it leads to an update with a null edition.
    if (!user_book) {
        Json variables = Json::object();
        variables["object"] = Json{{"book_id", resolved->book_id}, {"edition_id", or_null(edition)}, {"status_id", 2}};
        if (auto answer = co_await mutate(endpoint, key, insert_user_book_query, std::move(variables),
                                          "insert_user_book", "Failed to insert user_book", "Error inserting user_book")) {
            if (const Json* made = find(*answer, {"data", "insert_user_book", "user_book"})) user_book = parse_user_book(*made);
        }
    } else if (user_book->status_id == 3 && finished) {
        log::info(log_target, "Book already marked as read on Hardcover and progress is finished, skipping",
                  {{"user_id", user_id}, {"book_id", book_id}});
        co_return;
    } else if (!(user_book->status_id == 2 && user_book->edition_id && edition && *user_book->edition_id == *edition)) {
        Json variables = {{"userBookId", user_book->id},
                          {"userBookObject", {{"edition_id", or_null(edition)}, {"status_id", 2}}}};
        // Emptied so that a failed update ends at the check below and does not go on with the old
        // state. The id has to be copied into `variables` before this.
        user_book.reset();
        if (auto answer = co_await mutate(endpoint, key, update_user_book_query, std::move(variables), "update_user_book",
                                          "Failed to update user_book", "update_user_book returned error")) {
            if (const Json* made = find(*answer, {"data", "update_user_book", "user_book"})) user_book = parse_user_book(*made);
        }
    }
    if (!user_book) {
        log::warn(log_target, "Hardcover sync failed: could not get or create user_book entry",
                  {{"book_id", book_id}, {"user_id", user_id}});
        co_return;
    }

    // Points into user_book->reads, so `user_book` must not be assigned again from here on.
    const HardcoverUserBookRead* last = user_book->reads.empty() ? nullptr : &user_book->reads.back();
    // The last read is continued when it names no edition or the resolved one. If it names edition
    // 7 and 9 was resolved, it is left alone and a new read is inserted.
    const bool update_last = user_book->status_id == 2 && last &&
                             (!last->edition_id || (edition && *last->edition_id == *edition));
    if (update_last) {
        log::info(log_target, "Updating existing Hardcover reading progress",
                  {{"book_id", book_id}, {"user_id", user_id}, {"hardcover_book_id", resolved->book_id},
                   {"hardcover_edition_id", shown(edition)}, {"progress_pages", pages}});
        // The read's own edition and start date are sent back as they came, null included; only
        // the progress and perhaps the finish date change.
        Json object = {{"edition_id", or_null(last->edition_id)},
                       {"started_at", or_null(last->started_at)},
                       {"progress_pages", pages}};
        // Finished progress sets today's date, even over an earlier one. Otherwise the read's own
        // date is repeated, and without one the key is left out.
        const std::optional<std::string> finished_at = finished ? std::optional<std::string>(today()) : last->finished_at;
        if (finished_at) object["finished_at"] = *finished_at;
        Json variables = Json::object();
        variables["userBookReadId"] = last->id;
        variables["userBookReadObject"] = std::move(object);
        if (!co_await mutate(endpoint, key, update_read_query, std::move(variables),
                             "update_user_book_read", "Failed to update user_book_read", "update_user_book_read returned error")) {
            // mutate has already logged the reason; this adds which book and user it concerns.
            log::warn(log_target, "Failed to update existing user_book_read entry", {{"book_id", book_id}, {"user_id", user_id}});
            co_return;
        }
    } else {
        Json object = {{"started_at", today()}, {"progress_pages", pages}};
        if (finished) object["finished_at"] = today();
        // Left out when unknown, where the user book's own mutations send null.
        if (edition) object["edition_id"] = *edition;
        Json variables = Json::object();
        variables["userBookId"] = user_book->id;
        variables["userBookReadObject"] = std::move(object);
        if (!co_await mutate(endpoint, key, insert_read_query, std::move(variables),
                             "insert_user_book_read", "Failed to insert user_book_read", "insert_user_book_read returned error")) {
            log::warn(log_target, "Hardcover sync failed: could not update user_book_read entry",
                      {{"book_id", book_id}, {"user_id", user_id}});
            co_return;
        }
    }
    log::info(log_target, "Synced progress to Hardcover",
              {{"user_id", user_id}, {"book_id", book_id}, {"hardcover_book_id", resolved->book_id},
               {"hardcover_edition_id", shown(edition)}, {"progress_percent", progress_percent}, {"progress_pages", pages}});
}

// Logs whatever standard exception the sync ends with, so push_until_current can go on to the next
// value. `db` is taken by value and lives in this coroutine's frame, which keeps the reference
// given to sync_progress valid.
runtime::Task<void> sync_progress_best_effort(core::db::Database db, std::string endpoint, std::int64_t user_id,
                                              std::int64_t book_id, double progress_percent,
                                              secrets::SecretBoxHandle secrets) {
    std::optional<std::string> failure;
    try {
        co_await sync_progress(db, std::move(endpoint), user_id, book_id, progress_percent, std::move(secrets));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        log::warn(log_target, "Hardcover sync failed (non-fatal)", {{"user_id", user_id}, {"book_id", book_id}, {"error", *failure}});
    }
}

namespace {

// Pushes the progress, then each one that arrived meanwhile, until none waits.
runtime::Task<void> push_until_current(core::db::Database db, std::string endpoint, std::int64_t user_id,
                                       std::int64_t book_id, double progress_percent, secrets::SecretBoxHandle secrets) {
    auto& all = pushes();
    const auto key = std::make_pair(user_id, book_id);
    // At the top of each turn the key is in the map and the lock is free. push_progress has
    // inserted the key before this coroutine starts.
    std::optional<double> next = progress_percent;
    while (next) {
        // A push cut short (the runtime stopping) frees its place all the same.
        struct Release {
            Pushes& all;
            std::pair<std::int64_t, std::int64_t> key;
            bool armed = true;
            ~Release() {
                if (!armed) return;
                const std::lock_guard held(all.lock);
                all.waiting.erase(key);
            }
        } release{all, key};
        // Endpoint and secrets are copied, not moved, because another turn may need them.
        co_await sync_progress_best_effort(db, endpoint, user_id, book_id, *next, secrets);
        // From here the code below decides about the entry. A guard still armed would erase it at
        // the end of the turn even with a value waiting, and a new report could then start a
        // second push for the same book.
        release.armed = false;
        // Taking the waiting value and erasing the entry happen under one lock. A report thus
        // either arrives before and is sent in the next turn, or finds no entry and starts its own
        // push; with a gap between the two steps it could be lost.
        const std::lock_guard held(all.lock);
        auto it = all.waiting.find(key);
        // If 25 and then 30 arrive while 20 is being sent, this takes 30. The slot is left empty,
        // so the next turn is the last unless another report comes in.
        next = std::exchange(it->second.next, std::nullopt);
        if (!next) all.waiting.erase(it);
    }
}

}  // namespace

// Returns false only when no place was free. True means that the progress was handed on, not that
// Hardcover accepted it, since failures are only logged.
runtime::Task<bool> push_progress(core::db::Database db, std::string endpoint, std::int64_t user_id,
                                  std::int64_t book_id, double progress_percent, secrets::SecretBoxHandle secrets) {
    auto& all = pushes();
    {
        const std::lock_guard held(all.lock);
        const auto key = std::make_pair(user_id, book_id);
        // A push under way already has its place, so a newer value for it is accepted even when
        // every place is taken.
        if (auto it = all.waiting.find(key); it != all.waiting.end()) {
            it->second.next = progress_percent;
            co_return true;
        }
        const auto caller = runtime::CallerKey::user(user_id);
        auto place = all.places->try_take(caller);
        if (!place) {
            // One user's device reporting many books at once takes its share, never every push:
            // the others' progress still goes while the service is slow to answer that user's.
            const auto whole = all.places->rules().places;
            // Only chooses the log text: either the whole row is full, or this user's share of it
            // is used up. The report is refused in both cases.
            if (all.places->counts().running >= whole) {
                log::warn(log_target, "Hardcover sync skipped: too many pushes outstanding",
                          {{"user_id", user_id}, {"book_id", book_id}, {"outstanding", all.waiting.size()}});
            } else {
                log::warn(log_target, "Hardcover sync skipped: too many of the user's pushes outstanding",
                          {{"user_id", user_id}, {"book_id", book_id}, {"outstanding", all.places->held_by(caller)}});
            }
            co_return false;
        }
        // Inserted before the lock is released and the push starts, so a second report in between
        // finds the key, and push_until_current can rely on it being there.
        all.waiting.emplace(key, Push{std::move(*place), std::nullopt});
    }
    // The block above has ended, so the lock is not held across this suspension. A std::mutex must
    // be unlocked by the thread that locked it, and a coroutine may resume on another.
    co_await runtime::spawn_here(push_until_current(std::move(db), std::move(endpoint), user_id, book_id,
                                                    progress_percent, std::move(secrets)),
                                 "hardcover progress push");
    co_return true;
}

// Counts each user and book pair once; a value waiting behind a running push adds nothing.
std::size_t outstanding_pushes() {
    auto& all = pushes();
    const std::lock_guard held(all.lock);
    return all.waiting.size();
}

// The reference stays valid for the life of the process, because the object behind pushes() is
// never destroyed.
runtime::SharedPlaces& push_places() { return *pushes().places; }

}  // namespace folioark::service::hardcover_sync
