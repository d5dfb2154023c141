/*
 * Builds the table of the server's shared limits: for each, the whole, a caller's part, the queues
 * and what happens past them. The figures come from the constants, options and running gates that
 * define them, while the wording beside them is plain text. `declare` makes the table,
 * `shared_places` returns a fresh one on each call, and `shared_place` looks a name up in one kept
 * for the process. The code here only describes the limits and enforces none.
 */
#include "api/app/places.hpp"

#include "core/auth/oidc_service.hpp"
#include "core/db/database.hpp"
#include "service/auth/login_limiter.hpp"
#include "platform/http/server.hpp"
#include "platform/runtime/file_work.hpp"
#include "platform/runtime/open_files.hpp"
#include "platform/runtime/outward_places.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/work_gate.hpp"
#include "stomp/broker.hpp"

#include <stdexcept>

namespace folioark::api {

namespace {

namespace oidc = core::auth::oidc;
using core::db::Database;

// Sizes that several columns need are worked out first, so that a whole and the shares taken from
// it rest on one number. Texts such as "10,000 live states" or "half: 8 requests" are literals and
// do not follow their constants: whoever changes a constant has to change its text too. The heavy
// queue limits serve two rows: they are the queues of "heavy-read-permits" and the places of
// "paged-answers", so raising them also lets more paged answers run.
std::vector<PlaceDeclaration> declare() {
    const auto readers = Database::reader_pool_size(runtime::available_cpus());
    // By the formula in the row below, one processor gives max(1, 2) = 2 readers and so 1 heavy
    // permit, and the caller's half is raised to one so that a caller can still get it. Twelve
    // processors give min(12, 8) = 8 readers and 7 permits. Either way one reader is left that no
    // heavy read takes.
    const auto heavy = Database::heavy_read_permits(readers);
    // The whole from which the caller's and the group's shares are both derived: by the row's
    // wording, 2 checks leave a caller 1, and 16 leave it 8.
    const auto checks = service::auth::login_check_places();
    // Default-constructed, so the rows that read it show the default limits of `ServerOptions`;
    // the "connections" row takes its figures from the descriptor budget instead.
    const http::ServerOptions transport;
    // The connections and the answers' files, as the open-file limit sizes them at start.
    const auto files = runtime::descriptor_budget();
    // A reference to the gate in use: the group's places and queue are read from its rules, while
    // the whole and the caller's share come from `files`.
    const auto& answer_files = runtime::open_files();
    // For the rows whose work may come from a signed-in user: such a user is counted by identity
    // from whatever address, and the network counts only when there is none.
    constexpr std::string_view network =
        "caller key: the signed-in user, else the network (IPv4 address, IPv6 /64) in its group (IPv4 /24, IPv6 /48)";
    // For login states and secret checks, which are counted by network alone, with no signed-in
    // user in the key.
    constexpr std::string_view anonymous_network =
        "the network (IPv4 address, IPv6 /64) after the trusted proxies, in its group (IPv4 /24, IPv6 /48)";
    // Values go by position: name, layer, what is counted, the whole and its wording, a caller's
    // share and its wording, the caller key, the queue and a caller's part of it, status and text
    // past the caller's share, status and text past the whole, then the group's places, wording
    // and queue. Two swapped limits would still compile. Rows that stop early leave the group
    // values at their defaults. Status 0 means that no HTTP status is sent, and the text says what
    // happens instead. A queue of 0 does not by itself mean refusal: takers of "image-decode"
    // wait.
    return {
        {"oidc-login-states", PlaceLayer::Application, "OpenID login states (`/api/v1/auth/oidc/state`), each living 300 s",
         oidc::LOGIN_STATE_LIMIT, "10,000 live states", oidc::LOGIN_STATE_CALLER_LIMIT, "20 live states",
         anonymous_network, 0, 0, 429, oidc::LOGIN_STATES_CALLER_FULL_MESSAGE, 0,
         "none: a new state pushes out the oldest state of the group holding the most",
         oidc::LOGIN_STATE_GROUP_LIMIT, "half: 5,000 live states", 0},
        {"login-windows", PlaceLayer::Application, "windows of the login limiter (failed checks of secrets, 900 s)",
         service::auth::LOGIN_WINDOWS_MAX, "100,000 windows", service::auth::secret_kinds.size(),
         "one window per kind of secret (8), whatever addresses of its network it uses",
         "the network (IPv4 address, IPv6 /64) after the trusted proxies", 0, 0, 429,
         service::auth::LOGIN_LOCKED_MESSAGE, 0,
         "none: past the whole the oldest window no check holds is forgotten"},
        {"secret-checks", PlaceLayer::Application, "checks of passwords, keys and tokens running at once (bcrypt, digests)",
         checks, "the processors, 2 to 16", service::auth::login_check_caller_places(checks), "half, one at least",
         anonymous_network, service::auth::LOGIN_CHECK_QUEUE, service::auth::LOGIN_CHECK_CALLER_QUEUE, 429,
         service::auth::LOGIN_LOCKED_MESSAGE, 429, service::auth::LOGIN_LOCKED_MESSAGE,
         runtime::group_share(checks, service::auth::login_check_caller_places(checks)), "half, one at least",
         runtime::group_share(service::auth::LOGIN_CHECK_QUEUE, service::auth::LOGIN_CHECK_CALLER_QUEUE)},
        {"heavy-read-permits", PlaceLayer::Application, "heavy reads at once (the routes declared heavy: statistics, facets and counts, whole lists, searches), each within the heavy-read time limit",
         heavy, "the readers but one: min(max(processors, 2), 8)", Database::heavy_read_caller_permits(heavy),
         "half, one at least", network, Database::heavy_queue_limit, Database::heavy_caller_queue_limit, 429,
         core::db::HEAVY_CALLER_QUEUE_FULL_TEXT, 503, core::db::HEAVY_QUEUE_FULL_TEXT,
         runtime::group_share(heavy, Database::heavy_read_caller_permits(heavy)), "half, one at least",
         runtime::group_share(Database::heavy_queue_limit, Database::heavy_caller_queue_limit)},
        {"file-work", PlaceLayer::Application, "threads parsing, decoding and converting users' files",
         runtime::file_work_pool_size(), "the file-work pool", runtime::file_work_user_threads(), "half, one at least",
         "the signed-in user (the server's own work takes no share)", runtime::kFileWorkQueueLimit, runtime::kFileWorkUserQueueLimit, 503,
         "Too many files are being read at once; try again shortly", 503,
         "Too many files are being read at once; try again shortly"},
        {"image-decode", PlaceLayer::Application, "full-size decoded pictures held at once",
         runtime::image_decode_gate().places(), "the processors", runtime::image_decode_gate().user_places(),
         "half, one at least", "the signed-in user", 0, 0, 0, "none: past its share a user waits for its own", 0,
         "none: takers wait"},
        {"answer-files", PlaceLayer::Application,
         "files and store streams an answer or an upload keeps open while its client takes or sends it (a download, "
         "an audiobook's stream, a comic page or an EPUB resource read from its archive, an upload's spool file)",
         files.answer_files, "what the open-file limit leaves after the server's own files and the connections",
         files.answer_files_per_caller, "a quarter, at most 100 (the HTTP/2 streams a connection offers)", network,
         runtime::kAnswerFilesQueueLimit, runtime::kAnswerFilesCallerQueueLimit, 429, runtime::kOpenFilesCallerBusyText,
         503, runtime::kOpenFilesBusyText, answer_files.rules().group_places, "half, at most 4 callers' shares",
         answer_files.rules().group_queue_limit},
        {"paged-answers", PlaceLayer::Application,
         "streamed answers of heavy routes that read their pages while they are sent (`GET /api/v1/books`, a batch "
         "at a time), each held from before its head to its end; a page's heavy read then waits in turn and is never "
         "refused",
         Database::heavy_queue_limit, "64 answers", Database::heavy_caller_queue_limit, "16 answers", network, 0, 0, 429,
         core::db::HEAVY_CALLER_QUEUE_FULL_TEXT, 503, core::db::HEAVY_QUEUE_FULL_TEXT,
         runtime::group_share(Database::heavy_queue_limit, Database::heavy_caller_queue_limit), "half: 32 answers", 0},
        {"outward-places", PlaceLayer::Application, "requests calling out (providers, OpenID, pushes, Kobo store)",
         runtime::kOutwardPlaces, "16 requests", runtime::kOutwardCallerPlaces, "4 requests", network, runtime::kOutwardQueueLimit,
         runtime::kOutwardCallerQueueLimit, 429, runtime::kOutwardCallerBusyText, 503, runtime::kOutwardBusyText,
         runtime::group_share(runtime::kOutwardPlaces, runtime::kOutwardCallerPlaces), "half: 8 requests",
         runtime::group_share(runtime::kOutwardQueueLimit, runtime::kOutwardCallerQueueLimit)},
        // The transport's places (platform/http), with the values the server has.
        {"connections", PlaceLayer::Transport, "open connections, HTTP/1.1 and HTTP/2", files.connections,
         "FOLIOARK_MAX_CONNECTIONS (512), at most half of what the open-file limit leaves after the server's own files",
         files.connections_per_caller,
         "FOLIOARK_MAX_CONNECTIONS_PER_ADDRESS (64), at most half of the connections",
         "the peer's network (IPv4 address, IPv6 /64); the trusted proxies are not bound", 0, 0, 0, "closed at once when accepted", 0,
         "a quiet connection gives way to the new one (idle at once, an answer stalled 2 s, a request whose head or "
         "body came by less than 4 KiB in 2 s), of the caller holding the most; with none quiet, new connections "
         "wait until one ends"},
        {"http2-stream-buffer", PlaceLayer::Transport, "answer bytes read ahead for one HTTP/2 stream",
         transport.http2_stream_read_ahead, "the client's window, 64 KiB at most", transport.http2_stream_read_ahead,
         "the stream's own", "the stream", 0, 0, 0, "none: the body is read no further until the client takes some",
         0, "none"},
        {"http2-connection-buffer", PlaceLayer::Transport,
         "answer bytes held for one HTTP/2 connection's unread answers (a running handler counts 64 KiB)",
         transport.answer_bytes_per_connection, "2 MiB", transport.answer_bytes_per_connection, "the connection's own",
         "the connection", 0, 0, 0,
         "none: new requests wait to be handled, and are refused with REFUSED_STREAM after 10 s", 0, "none"},
        {"http2-caller-buffer", PlaceLayer::Transport, "answer bytes held for unread HTTP/2 answers over all connections",
         transport.answer_bytes_whole, "64 MiB", transport.answer_bytes_per_caller, "8 MiB", "the peer's network (IPv4 address, IPv6 /64)", 0, 0, 0,
         "none: the caller's new requests wait to be handled, and are refused with REFUSED_STREAM after 10 s", 0,
         "none: every caller's new requests wait, and are refused with REFUSED_STREAM after 10 s"},
        {"stalled-readers", PlaceLayer::Transport,
         "answers whose client has taken nothing of them (over HTTP/2 less than 4 KiB) for 10 s",
         transport.max_connections, "the connections", transport.max_stalled_responses, "8",
         "the peer's network (IPv4 address, IPv6 /64), and the signed-in user", 0, 0, 0,
         "the next one to stall is dropped at once", 0, "none"},
        // What the /ws connections queue for their writers (stomp/broker.hpp).
        {"stomp-session-queue", PlaceLayer::Transport, "bytes of STOMP frames waiting for one session's writer (256 frames at most)",
         stomp::broker::kSessionQueueBytes, "1 MiB", stomp::broker::kSessionQueueBytes,
         "the session's own (a frame always fits an empty queue)", "the session", 0, 0, 0,
         "the session is ended as a slow consumer: what it queued is dropped and its connection closed", 0, "none"},
        {"stomp-queued-bytes", PlaceLayer::Transport, "bytes of STOMP frames waiting for the sessions' writers",
         stomp::broker::kQueueBytes, "64 MiB", stomp::broker::kUserQueueBytes, "8 MiB", "the signed-in user", 0, 0, 0,
         "the user's session holding the most is ended as a slow consumer", 0,
         "the session holding the most of the user holding the most is ended as a slow consumer"},
    };
}

}  // namespace

// Asks every source again on each call and gives the caller a table of its own.
std::vector<PlaceDeclaration> shared_places() { return declare(); }

// The reference points into the static table, so it may be kept while the process runs. The name
// has to match exactly, case included.
const PlaceDeclaration& shared_place(std::string_view name) {
    // Filled on the first lookup and not refreshed, so later lookups see the figures of that
    // moment; C++ makes concurrent first calls wait for one initialisation.
    static const std::vector<PlaceDeclaration> places = declare();
    for (const auto& p : places)
        if (p.name == name) return p;
    // Reached only when no row matched, so a mistyped or renamed place shows up as an exception
    // rather than as an empty declaration.
    throw std::out_of_range("no shared place " + std::string(name));
}

}  // namespace folioark::api
