#include "platform/runtime/places.hpp"

#include "platform/runtime/open_files.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/shares.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace folioark::runtime {

namespace {

constexpr std::string_view kNetwork =
    "the network (IPv4 address, IPv6 /64) after the trusted proxies, in its group (IPv4 /24, IPv6 /48)";
constexpr std::string_view kCaller =
    "caller key: the signed-in user, else the network (IPv4 address, IPv6 /64) in its group (IPv4 /24, IPv6 /48)";

std::vector<PlaceRow> declare() {
    const std::size_t cpus = available_cpus();
    // The descriptors as the open-file limit splits them, for the default needs (the server
    // sizes its answer files and connections so at start: open_files.hpp).
    DescriptorNeeds needs;
    needs.file_work_threads = file_work_pool_size();
    needs.blocking_threads = blocking_pool_size();
    const DescriptorBudget files = plan_descriptors(open_file_limit(), needs);
    // Each queueing row: its whole, the caller's part of it and of the queue; the group's part
    // is half of the whole and of the queue, never less than the caller's.
    const auto queued = [](PlaceRow row, Part caller, Part caller_queue) {
        row.share = share_of(row.whole, caller);
        row.group_share = std::max(row.share, share_of(row.whole));
        row.caller_queue = share_of(row.queue, caller_queue);
        row.group_queue = std::max(row.caller_queue, share_of(row.queue));
        row.served = kServedInTurn;
        return row;
    };
    std::vector<PlaceRow> rows;
    {
        PlaceRow r{Place::OidcLoginStates, "oidc-login-states", PlaceLayer::Application,
                   "OpenID login states (`/api/v1/auth/oidc/state`), each living 300 s"};
        r.whole = 10'000;
        r.whole_rule = "10,000 live states";
        r.share = 20;
        r.share_rule = "20 live states";
        r.group_share = share_of(r.whole);
        r.group_share_rule = "half: 5,000 live states";
        r.counted_by = kNetwork;
        r.served = "none wait: a new state pushes out the oldest state of the group holding the most";
        r.caller_status = 429;
        r.caller_text = "Too many sign-ins are under way from your network; try again in a few minutes";
        r.busy_text = "none: a new state pushes out the oldest state of the group holding the most";
        rows.push_back(r);
    }
    {
        PlaceRow r{Place::LoginWindows, "login-windows", PlaceLayer::Application,
                   "windows of the login limiter (failed checks of secrets, 900 s)"};
        r.whole = 100'000;
        r.whole_rule = "100,000 windows";
        r.share = 8;
        r.share_rule = "one window per kind of secret (8), whatever addresses of its network it uses";
        r.group_share_rule = "one window per kind of secret (8) for the group as well";
        r.counted_by = kNetwork;
        r.caller_status = 429;
        r.caller_text = "Too many login attempts. Please try again later.";
        r.busy_text = "none: past the whole the oldest window no check holds is forgotten";
        rows.push_back(r);
    }
    {
        PlaceRow r{Place::SecretChecks, "secret-checks", PlaceLayer::Application,
                   "checks of passwords, keys and tokens running at once (bcrypt, digests)"};
        r.whole = std::clamp<std::size_t>(cpus, 2, 16);
        r.whole_rule = "the processors, 2 to 16";
        r.queue = 256;
        r = queued(r, kHalf, {1, 8});
        r.share_rule = "half, one at least";
        r.group_share_rule = "half, one at least";
        r.counted_by = kNetwork;
        // A sign-in refused for want of a check is told it is busy, never that it is locked.
        r.caller_status = 503;
        r.caller_text = "The server is busy checking other sign-ins; try again shortly";
        r.busy_status = 503;
        r.busy_text = "The server is busy checking other sign-ins; try again shortly";
        rows.push_back(r);
    }
    {
        PlaceRow r{Place::HeavyReads, "heavy-read-permits", PlaceLayer::Application,
                   "heavy reads at once (the routes declared heavy: statistics, facets and counts, whole lists, "
                   "searches), each within the heavy-read time limit"};
        // One per processor that may run one (the reader pool has one reader more).
        r.whole = std::min<std::size_t>(std::max<std::size_t>(cpus, 2), 8);
        r.whole_rule = "the readers but one: min(max(processors, 2), 8)";
        r.queue = 64;
        r = queued(r, kHalf, {1, 4});
        r.share_rule = "half, one at least";
        r.group_share_rule = "half, one at least";
        r.counted_by = kCaller;
        r.caller_status = 429;
        r.caller_text = "Too many of your long queries are under way; try again shortly";
        r.busy_status = 503;
        r.busy_text = "The server is busy with other long queries; try again later";
        rows.push_back(r);
    }
    {
        PlaceRow r{Place::FileWork, "file-work", PlaceLayer::Application,
                   "threads parsing, decoding and converting users' files"};
        r.whole = file_work_pool_size();
        r.whole_rule = "the file-work pool: the processors, 2 at least";
        r.queue = 64;
        r = queued(r, kHalf, {1, 4});
        // A user is a group of its own: the group's part is no bound of its own.
        r.group_share = 0;
        r.group_queue = 0;
        r.share_rule = "half, one at least";
        r.counted_by = "the signed-in user (the server's own work is bounded by the whole alone)";
        r.caller_status = 503;
        r.caller_text = "Too many files are being read at once; try again shortly";
        r.busy_status = 503;
        r.busy_text = "Too many files are being read at once; try again shortly";
        rows.push_back(r);
    }
    {
        PlaceRow r{Place::ChildProcesses, "child-processes", PlaceLayer::Application,
                   "child processes (cover extraction from a file, the Kobo converter)"};
        r.whole = kChildProcessPlaces;
        r.whole_rule = "2 children";
        r.share = share_of(r.whole);
        r.group_share = share_of(r.whole);
        r.share_rule = "half: 1 child";
        r.group_share_rule = "half: 1 child";
        r.counted_by = "the signed-in user (the server's own work is bounded by the whole alone)";
        r.served = "in turn by caller, as above; none is refused: a child is asked for by work its own places bound";
        r.caller_text = "none: past its share a caller waits for its turn";
        r.busy_text = "none: takers wait in turn";
        rows.push_back(r);
    }
    {
        PlaceRow r{Place::ImageDecode, "image-decode", PlaceLayer::Application, "full-size decoded pictures held at once"};
        r.whole = std::max<std::size_t>(1, cpus);
        r.whole_rule = "the processors";
        r.share = share_of(r.whole);
        r.share_rule = "half, one at least";
        r.counted_by = "the signed-in user";
        r.served = "each user's takers in their order; taken before the file-work thread that decodes, never waited for on "
                   "one: a job that comes to a picture without a place takes a free one or gives its thread back to wait";
        r.caller_text = "none: past its share a user waits for its own";
        r.busy_text = "none: takers wait";
        rows.push_back(r);
    }
    {
        PlaceRow r{Place::AnswerFiles, "answer-files", PlaceLayer::Application,
                   "files and store streams an answer or an upload keeps open while its client takes or sends it (a "
                   "download, an audiobook's stream, a book's files as one ZIP, a comic page or an EPUB resource read "
                   "from its archive, an upload's spool file, a book's, a cover's or a photo's)"};
        r.whole = files.answer_files;
        r.whole_rule = "what the open-file limit leaves after the server's own files and the connections";
        r.queue = kAnswerFilesQueueLimit;
        r = queued(r, {1, kAnswerFilesCallerDivisor}, {1, 4});
        r.share = files.answer_files_per_caller;
        r.group_share = answer_files_group_share(r.whole, r.share);
        r.share_rule = "a quarter, at most 100 (the HTTP/2 streams a connection offers)";
        r.group_share_rule = "half, at most 4 callers' shares";
        r.counted_by = kCaller;
        r.caller_status = 429;
        r.caller_text = kOpenFilesCallerBusyText;
        r.busy_status = 503;
        r.busy_text = kOpenFilesBusyText;
        rows.push_back(r);
    }
    {
        PlaceRow r{Place::PagedAnswers, "paged-answers", PlaceLayer::Application,
                   "streamed answers that read their pages while they are sent (every list of records longer than one "
                   "piece of about 256 KiB, `GET /api/v1/books` and a batch of books among them, and the Komga API's whole "
                   "lists of series and of a series' books), each held from before its head to its end; a page's heavy "
                   "read then waits in turn and is never refused"};
        r.whole = 64;
        r.whole_rule = "64 answers";
        r.share = share_of(r.whole, {1, 4});
        r.share_rule = "a quarter: 16 answers";
        r.group_share = share_of(r.whole);
        r.group_share_rule = "half: 32 answers";
        r.counted_by = kCaller;
        r.served = "none wait: a claim is taken or refused at once, before the head";
        r.caller_status = 429;
        r.caller_text = "Too many of your long queries are under way; try again shortly";
        r.busy_status = 503;
        r.busy_text = "The server is busy with other long queries; try again later";
        rows.push_back(r);
    }
    {
        PlaceRow r{Place::Outward, "outward-places", PlaceLayer::Application,
                   "requests calling out (providers, OpenID, pushes, Kobo store)"};
        r.whole = 16;
        r.whole_rule = "16 requests";
        r.queue = 64;
        r = queued(r, {1, 4}, {1, 8});
        r.share_rule = "a quarter: 4 requests";
        r.group_share_rule = "half: 8 requests";
        r.counted_by = kCaller;
        r.caller_status = 429;
        r.caller_text = "Too many of your outside requests are under way; try again shortly";
        r.busy_status = 503;
        r.busy_text = "Too many outside requests are under way; try again shortly";
        rows.push_back(r);
    }
    // The transport's places (platform/http): ServerOptions takes its defaults from them.
    {
        PlaceRow r{Place::Connections, "connections", PlaceLayer::Transport, "open connections, HTTP/1.1 and HTTP/2"};
        r.whole = files.connections;
        r.whole_rule = "FOLIOARK_MAX_CONNECTIONS (512), at most half of what the open-file limit leaves after the server's own files";
        r.share = files.connections_per_caller;
        r.share_rule = "FOLIOARK_MAX_CONNECTIONS_PER_ADDRESS (64), at most half of the connections";
        r.counted_by = "the peer's network (IPv4 address, IPv6 /64); the trusted proxies are not bound";
        r.served = "in the order the system accepts them";
        r.caller_text = "closed at once when accepted";
        r.busy_text =
            "a quiet connection gives way to the new one (idle at once, an answer stalled 2 s, a request whose head or "
            "body came by less than 4 KiB in 2 s), of the caller holding the most; with none quiet, new connections "
            "wait until one ends";
        rows.push_back(r);
    }
    {
        PlaceRow r{Place::Http2StreamBuffer, "http2-stream-buffer", PlaceLayer::Transport,
                   "answer bytes read ahead for one HTTP/2 stream"};
        r.whole = 64 * 1024;
        r.whole_rule = "the client's window, 64 KiB at most";
        r.share = r.whole;
        r.share_rule = "the stream's own";
        r.counted_by = "the stream";
        r.served = "the body waits for the client's window";
        r.caller_text = "none: the body is read no further until the client takes some";
        r.busy_text = "none";
        rows.push_back(r);
    }
    {
        PlaceRow r{Place::Http2ConnectionBuffer, "http2-connection-buffer", PlaceLayer::Transport,
                   "answer bytes held for one HTTP/2 connection's unread answers (a running handler counts 64 KiB)"};
        r.whole = 2 * 1024 * 1024;
        r.whole_rule = "2 MiB";
        r.share = r.whole;
        r.share_rule = "the connection's own";
        r.counted_by = "the connection";
        r.served = "new requests wait to be handled, in the order they came";
        r.caller_text = "none: new requests wait to be handled, and are refused with REFUSED_STREAM after 10 s";
        r.busy_text = "none";
        rows.push_back(r);
    }
    {
        PlaceRow r{Place::Http2CallerBuffer, "http2-caller-buffer", PlaceLayer::Transport,
                   "answer bytes held for unread HTTP/2 answers over all connections"};
        r.whole = 64 * 1024 * 1024;
        r.whole_rule = "64 MiB";
        r.share = share_of(r.whole, {1, 8});
        r.share_rule = "an eighth: 8 MiB";
        r.counted_by = "the peer's network (IPv4 address, IPv6 /64)";
        r.served = "new requests wait to be handled, in the order they came";
        r.caller_text = "none: the caller's new requests wait to be handled, and are refused with REFUSED_STREAM after 10 s";
        r.busy_text = "none: every caller's new requests wait, and are refused with REFUSED_STREAM after 10 s";
        rows.push_back(r);
    }
    {
        PlaceRow r{Place::StalledReaders, "stalled-readers", PlaceLayer::Transport,
                   "answers whose client has taken nothing of them (over HTTP/2 less than 4 KiB) for 10 s"};
        r.whole = kConfiguredConnections;
        r.whole_rule = "the connections";
        r.share = 8;
        r.share_rule = "8";
        r.counted_by = "the peer's network (IPv4 address, IPv6 /64), and the signed-in user";
        r.caller_text = "the next one to stall is dropped at once";
        r.busy_text = "none";
        rows.push_back(r);
    }
    // What the /ws connections queue for their writers (stomp/broker.hpp).
    {
        PlaceRow r{Place::StompSessionQueue, "stomp-session-queue", PlaceLayer::Transport,
                   "bytes of STOMP frames waiting for one session's writer (256 frames at most)"};
        r.whole = kStompSessionQueueBytes;
        r.whole_rule = "1 MiB";
        r.share = r.whole;
        r.share_rule = "the session's own (a frame always fits an empty queue)";
        r.counted_by = "the session";
        r.caller_text = "the session is ended as a slow consumer: what it queued is dropped and its connection closed";
        r.busy_text = "none";
        rows.push_back(r);
    }
    {
        PlaceRow r{Place::StompQueuedBytes, "stomp-queued-bytes", PlaceLayer::Transport,
                   "bytes of STOMP frames waiting for the sessions' writers"};
        r.whole = kStompQueueBytes;
        r.whole_rule = "64 MiB";
        r.share = kStompUserQueueBytes;
        r.share_rule = "an eighth: 8 MiB";
        r.counted_by = "the signed-in user";
        r.caller_text = "the user's session holding the most is ended as a slow consumer";
        r.busy_text = "the session holding the most of the user holding the most is ended as a slow consumer";
        rows.push_back(r);
    }
    // What request bodies hold in memory (runtime/body_memory.hpp), taken before the bytes are read.
    {
        PlaceRow r{Place::RequestBodies, "request-bodies", PlaceLayer::Transport,
                   "bytes of request bodies held in memory at once: a body read whole (JSON, text, forms, the Kobo store's "
                   "bodies), a form's text fields, and the HTTP/2 request bytes a stream has received and its handler not "
                   "yet read; taken before they are read (the declared length at once, a chunked body in steps as it grows) "
                   "and given back when the request ends"};
        r.whole = kBodyMemoryBytes;
        r.whole_rule = "128 MiB";
        // Never below twice the largest body read into memory: a body and the HTTP/2 bytes
        // received for it fit one caller's share, so every request a route takes passes alone.
        r.share = std::max(2 * kInMemoryBodyLimit, share_of(r.whole, {1, 4}));
        r.share_rule = "a quarter: 32 MiB (twice the largest body read into memory, 16 MiB)";
        r.group_share = std::max(r.share, share_of(r.whole));
        r.group_share_rule = "half: 64 MiB";
        r.counted_by =
            "caller key: the signed-in user, else the network (IPv4 address, IPv6 /64) in its group (IPv4 /24, IPv6 /48); "
            "the HTTP/2 bytes not yet read, the peer's network in its group";
        r.served = "none wait: the bytes are taken or refused at once, before they are read; the last eighth of the whole (16 MiB) only by bodies of at most 64 KiB (a sign-in, a small form), so that large bodies never refuse the small";
        r.caller_status = 429;
        r.caller_text = "Too many of your requests are being received at once; try again shortly";
        r.busy_status = 503;
        r.busy_text = "The server is receiving too many requests at once; try again shortly";
        rows.push_back(r);
    }
    return rows;
}

}  // namespace

const std::vector<PlaceRow>& places() {
    static const std::vector<PlaceRow> rows = declare();
    return rows;
}

const PlaceRow& place_row(Place place) {
    for (const auto& row : places())
        if (row.place == place) return row;
    throw std::out_of_range("no row for a shared place");
}

SharedPlacesRules rules_of(const PlaceRow& row) {
    SharedPlacesRules rules;
    rules.places = row.whole;
    rules.caller_places = row.share;
    rules.queue_limit = row.queue;
    rules.caller_queue_limit = row.caller_queue;
    rules.busy_text = std::string(row.busy_text);
    rules.caller_busy_text = std::string(row.caller_text);
    // No group bound of its own: the whole is the group's share.
    rules.group_places = row.group_share == 0 ? row.whole : row.group_share;
    rules.group_queue_limit = row.group_queue == 0 ? row.queue : row.group_queue;
    rules.caller_status = row.caller_status == 0 ? 429 : row.caller_status;
    return rules;
}

std::shared_ptr<SharedPlaces> make_places(Place place) { return std::make_shared<SharedPlaces>(rules_of(place_row(place))); }

}  // namespace folioark::runtime
