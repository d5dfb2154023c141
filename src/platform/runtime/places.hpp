#pragma once
// The shared places of the server, in one table: every place a request can hold whose whole
// is shared by every caller. A row gives the whole on this machine, the part of it one caller
// (runtime::CallerKey: a signed-in user, else a network) and one group of networks may hold,
// the waiting past those, how waiters are served and what a refusal says; the places are built
// from their rows (make_places, and the sizes each layer reads from its row), so what the
// table says is what the server does. docs/reference/limits-and-shares.md shows the table, and
// the places tests drive it row by row.
//
// To add a place: a name in `Place`, a row in places.cpp, and, where the place queues takers,
// a SharedPlaces made with make_places(). The tests then try it as they try every row. Nothing
// else holds capacity: a SharedPlaces is built only here (PlacesKey), and what is left outside
// the table is a lock of one key (turn.hpp, rwlock.hpp), never a count of several.

#include "platform/runtime/shared_places.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::runtime {

// The one share rule: the part of a whole one holder may take, never less than one.
struct Part {
    std::size_t numerator = 1;
    std::size_t denominator = 2;
};
inline constexpr Part kHalf{1, 2};
constexpr std::size_t share_of(std::size_t whole, Part part = kHalf) {
    const std::size_t n = whole * part.numerator / part.denominator;
    return n >= 1 ? n : 1;
}

enum class Place {
    OidcLoginStates,
    LoginWindows,
    SecretChecks,
    HeavyReads,
    FileWork,
    ChildProcesses,
    ImageDecode,
    AnswerFiles,
    PagedAnswers,
    Outward,
    // The object store, the pictures, the Kobo builds and the archives (their rows together).
    StoreOperations,
    StoreWrites,
    CoverPipeline,
    KoboBuildAhead,
    Decompression,
    CatalogueConnections,
    Connections,
    Http2StreamBuffer,
    Http2ConnectionBuffer,
    Http2CallerBuffer,
    StalledReaders,
    AnswerBytes,
    StompSessionQueue,
    StompQueuedBytes,
    RequestBodies,
    MailSends,
    WriteBacks,
    HardcoverPushes,
};

enum class PlaceLayer {
    Application,  // taken by a route or a service
    Catalogue,    // taken by a database trip for its statements (core/db)
    Transport,    // taken by a connection or a stream (platform/http)
};

struct PlaceRow {
    Place place;
    // Its name in the docs and the tests.
    std::string_view name;
    PlaceLayer layer;
    // What is held.
    std::string_view what;
    // The whole on this machine, and how it is sized.
    std::size_t whole = 0;
    std::string_view whole_rule{};
    // What one caller may hold of it, and how it is sized.
    std::size_t share = 0;
    std::string_view share_rule{};
    // What the callers of one group (a network's /24 or /48) may hold together (0: the group
    // is not bounded beyond its callers' shares), and how it is sized.
    std::size_t group_share = 0;
    std::string_view group_share_rule = "none";
    // Whom the shares count.
    std::string_view counted_by{};
    // Waiting past the shares: at most `caller_queue` of one caller and `group_queue` of one
    // group, `queue` over all (0: none wait), and how the waiters are served.
    std::size_t queue = 0;
    std::size_t caller_queue = 0;
    std::size_t group_queue = 0;
    std::string_view served = "none wait";
    // The refusal past the caller's (or its group's) share (status 0: none is refused), and
    // when the whole is full (status 0: none is refused, what happens instead).
    int caller_status = 0;
    std::string_view caller_text{};
    int busy_status = 0;
    std::string_view busy_text{};
};

// The connections configured by default (server.max_connections and its per-address share);
// the "connections" row is these within what the open-file limit leaves (open_files.hpp).
inline constexpr std::size_t kConfiguredConnections = 512;
inline constexpr std::size_t kConfiguredConnectionsPerCaller = 64;

// Bytes of STOMP frames waiting for the writers (stomp/broker.hpp): of one session, of one
// user's sessions together, of every session of the server.
inline constexpr std::size_t kStompSessionQueueBytes = 1024 * 1024;
inline constexpr std::size_t kStompUserQueueBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kStompQueueBytes = 64 * 1024 * 1024;

// The most a request body read whole into memory may hold (http::in_memory_body_limit), and the
// bytes of request bodies held in memory at once over the server (runtime/body_memory.hpp).
inline constexpr std::size_t kInMemoryBodyLimit = 16 * 1024 * 1024;
inline constexpr std::size_t kBodyMemoryBytes = 128 * 1024 * 1024;
// Of the bytes of request bodies, the part only bodies of at most kSmallBodyBytes may take.
inline constexpr std::size_t kSmallBodyReserve = kBodyMemoryBytes / 8;
inline constexpr std::size_t kSmallBodyBytes = 64 * 1024;

// Bytes of answers built whole in memory that wait for their clients, over HTTP/1.1 and
// HTTP/2 (http/answer_memory.hpp): of one caller, of one group, of the whole server.
inline constexpr std::size_t kAnswerBytesPerCaller = 8 * 1024 * 1024;
inline constexpr std::size_t kAnswerBytesPerGroup = 32 * 1024 * 1024;
inline constexpr std::size_t kAnswerBytesWhole = 64 * 1024 * 1024;
// The refusals of the answer bytes, naming the bound passed ("8 MiB").
std::string answer_bytes_caller_text(std::string_view share);
std::string answer_bytes_busy_text(std::string_view whole);

// How waiters are served in every place built by make_places.
inline constexpr std::string_view kServedInTurn =
    "in turn by caller: the group holding least, then the one served longest ago, and in it the caller holding least, then the one served longest ago; "
    "when the queue is full the group and caller holding and waiting most give up their last waiter";

// Every row, application places first, with the values of this machine.
const std::vector<PlaceRow>& places();
const PlaceRow& place_row(Place place);

// The rules of a place that queues its takers (the row's whole, shares, queues and texts).
SharedPlacesRules rules_of(const PlaceRow& row);
std::shared_ptr<SharedPlaces> make_places(Place place);

// The object operations a store runs at once when its configuration says nothing
// (storage.max_concurrency).
inline constexpr std::size_t kConfiguredStoreOperations = 32;
// The row of a place whose whole a configuration or the machine's limits set (the store's
// operations and writes, the answer files, the secret checks, the catalogue's connections), sized
// for `whole` by the row's own rules; std::invalid_argument for a place whose whole is fixed.
PlaceRow sized_row(Place place, std::size_t whole);
// Its places, built from that row.
std::shared_ptr<SharedPlaces> make_places(Place place, std::size_t whole);

}  // namespace folioark::runtime
