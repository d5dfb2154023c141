/*
 * Declares the table of shared bounds and builds the pools that enforce them. declare computes the
 * rows from the processors, the pool sizes and the open-file limit; places keeps them for the life
 * of the process, and place_row finds one. From a row, rules_of draws the numbers and refusal
 * texts a SharedPlaces pool works by, and make_places builds it, at the declared size or at
 * another through sized_row. Request bodies have a pool of another kind, built once by
 * body_memory. The rule, counted_by and served texts only describe, so a changed number needs its
 * text changed with it.
 */
#include "platform/runtime/places.hpp"

#include "platform/runtime/body_memory.hpp"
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

// The rows of the store, the pictures, the Kobo builds, the archives and the catalogue's
// connections, each sized from its whole by its own rules (sized_row resizes them).
constexpr std::string_view kStoreCounted =
    "caller key: the signed-in user whose request or task does the work, else the network (IPv4 address, IPv6 /64) "
    "in its group (IPv4 /24, IPv6 /48); the server's own work (a scan, a task, a command) is bounded by the whole alone";
constexpr std::string_view kStoreServed =
    "in turn by caller, as the rows above, each wait within 60 s (storage.permit_timeout_ms, past which the operation fails "
    "\"no store permit came within 60000 ms\"); a request past its share of the queue is refused, work of a task and the "
    "next piece of a stream under way wait in turn whatever the queue holds";

// Rebuilt for another whole by sized_row, so the numbers follow the argument while the rule texts
// quote the default of 32. There the share is 8, the group's part 16, and the queue's parts 256
// and 512. A whole of 4 has a quarter of 1, raised to 2; a whole of 1 keeps the share at 1, since
// it may not pass the whole.
PlaceRow store_operations_row(std::size_t whole) {
    PlaceRow r{Place::StoreOperations, "store-operations", PlaceLayer::Application,
               "operations on the object store at once: reads, writes, listings and probes of objects; a download's or "
               "a stream's while the store is read, never while its client takes the bytes"};
    r.whole = std::max<std::size_t>(whole, 1);
    r.whole_rule = "storage.max_concurrency (32), one at least";
    // Two at least: a caller that holds a stream's or a listing's operation while it starts
    // another never waits on itself.
    r.share = std::min(r.whole, std::max<std::size_t>(2, share_of(r.whole, {1, 4})));
    r.share_rule = "a quarter, two at least: 8 operations";
    // The group's part is never below the caller's: with a whole of 2 the half is 1 but the share
    // is 2, and a smaller group part would deny the caller what its own share grants.
    r.group_share = std::max(r.share, share_of(r.whole));
    r.group_share_rule = "half: 16 operations";
    r.counted_by = kStoreCounted;
    // A browser asks for a page of covers at once: the queue takes such a burst whole.
    r.queue = 1024;
    r.caller_queue = share_of(r.queue, {1, 4});
    r.group_queue = share_of(r.queue);
    r.served = kStoreServed;
    r.caller_status = 429;
    r.caller_text = "Too many of your store operations are under way; try again shortly";
    r.busy_status = 503;
    r.busy_text = "The book store is busy with other requests; try again shortly";
    return r;
}

// The argument counts store operations, not writes: 32 operations make 16 writes, 4 for a caller
// and 8 for a group. Whoever wants a given number of writes passes twice that, as sized_row does.
PlaceRow store_writes_row(std::size_t operations) {
    PlaceRow r{Place::StoreWrites, "store-writes", PlaceLayer::Application,
               "writes to the object store at once (puts, copies, deletions, aborted uploads), each holding a store "
               "operation too, taken after it: writes the store leaves hanging never hold every operation the reads need"};
    r.whole = share_of(std::max<std::size_t>(operations, 1));
    r.whole_rule = "half of the store operations: 16";
    r.share = share_of(r.whole, {1, 4});
    r.share_rule = "a quarter: 4 writes (an upload holds one for its whole length)";
    r.group_share = std::max(r.share, share_of(r.whole));
    r.group_share_rule = "half: 8 writes";
    r.counted_by = kStoreCounted;
    r.queue = 256;
    r.caller_queue = share_of(r.queue, {1, 4});
    r.group_queue = share_of(r.queue);
    r.served = kStoreServed;
    r.caller_status = 429;
    r.caller_text = "Too many of your store writes are under way; try again shortly";
    r.busy_status = 503;
    r.busy_text = "The book store is busy with other writes; try again shortly";
    return r;
}

// A count of 0 stands for unknown and gives 8; 1 processor gives 2, 4 give 8, and from 16 on the
// whole stays at 32. The lower bound of 2 leaves a second user a place, as half of it is 1.
PlaceRow cover_pipeline_row(std::size_t cpus) {
    PlaceRow r{Place::CoverPipeline, "cover-pipeline", PlaceLayer::Application,
               "pictures being saved at once (a cover, a thumbnail, an author's photo, a WebP form), each from its "
               "sizing through its encoding and hashing to its last store write"};
    r.whole = cpus == 0 ? 8 : std::clamp<std::size_t>(2 * cpus, 2, 32);
    r.whole_rule = "twice the processors, 2 to 32 (8 when they are not known)";
    r.share = share_of(r.whole);
    r.share_rule = "half, one at least";
    r.counted_by = "the signed-in user whose request or task saves it (the server's own work, a scan or a command, is "
                   "bounded by the whole alone)";
    r.queue = 64;
    r.caller_queue = share_of(r.queue, {1, 4});
    r.served = "in turn by caller, each wait of a request within 60 s; a task's save waits in turn whatever the queue holds";
    r.caller_status = 429;
    r.caller_text = "Too many of your pictures are being saved at once; try again shortly";
    r.busy_status = 503;
    r.busy_text = "Too many pictures are being saved at once; try again shortly";
    return r;
}

// The argument is one user's share of the file-work pool, not the pool itself. A pool of 8 threads
// has a share of 4, so 4 builds run at once and 2 for one user; a pool of 2 has a share of 1,
// raised to 2, and one user gets 1.
PlaceRow kobo_build_ahead_row(std::size_t file_work_share) {
    PlaceRow r{Place::KoboBuildAhead, "kobo-build-ahead", PlaceLayer::Application,
               "converted files built ahead of their first download, so that a Kobo sync can tell their size (each "
               "also takes its user's share of the file work)"};
    // Two at least: with a whole of one, one user's build would hold every other user's back.
    r.whole = std::max<std::size_t>(file_work_share, 2);
    r.whole_rule = "one user's share of the file work: half the processors, two at least";
    r.share = share_of(r.whole);
    r.share_rule = "half, one at least";
    r.counted_by = "the user whose device syncs";
    r.queue = 256;
    r.caller_queue = share_of(r.queue, {1, 4});
    r.served = "in turn by user; a build past its user's share of the queue is not started, and its book is left to a "
               "later round of the sync, the device asked to come back a second later";
    r.caller_status = 429;
    r.caller_text = "Too many of your books are being converted ahead of their download; the rest wait for a later round";
    r.busy_status = 503;
    r.busy_text = "Too many books are being converted ahead of their download; the rest wait for a later round";
    return r;
}

// Sets no queue bound and no statuses, since a reader past its share waits for its turn instead of
// being refused. With 8 processors one user inflates 4 entries at once; a count of 0 becomes 1,
// and then one entry at a time is all.
PlaceRow decompression_row(std::size_t cpus) {
    PlaceRow r{Place::Decompression, "decompression", PlaceLayer::Application,
               "archive entries being inflated at once (a ZIP's, an EPUB's or a comic's entries, whole or a piece at a "
               "time), each by the thread that reads it"};
    r.whole = std::max<std::size_t>(cpus, 1);
    r.whole_rule = "the processors";
    r.share = share_of(r.whole);
    r.share_rule = "half, one at least";
    r.counted_by = "the signed-in user whose file work reads the archive (the server's own work is bounded by the whole "
                   "alone)";
    r.served = "in turn by caller; the reading thread waits, as inflating waits on nothing else, and a thread holding "
               "one enters again at once";
    r.caller_text = "none: past its share a user's reads wait for their turn";
    r.busy_text = "none: readers wait in turn";
    return r;
}

// The argument is the finished pool size, the extra reader of catalogue_readers included. The
// share equals the whole, so the bound by caller never takes effect before the bound by the whole.
PlaceRow catalogue_connections_row(std::size_t whole) {
    PlaceRow r{Place::CatalogueConnections, "catalogue-connections", PlaceLayer::Catalogue,
               "reading connections of the catalogue, each held by one database trip for its statements alone, never "
               "while a client takes an answer (the one writer is a connection of its own)"};
    r.whole = std::max<std::size_t>(whole, 1);
    r.whole_rule = "min(max(processors, 2), 8) + 1";
    r.share = r.whole;
    r.share_rule = "the whole: every trip is the server's own; the heavy reads, whose cost grows with the catalogue, are "
                   "bounded by caller in heavy-read-permits before they take one";
    r.counted_by = "the database trip";
    r.served = "in the order the trips came, each within 30 s; a trip that records what happened waits without limit";
    r.caller_text = "none";
    r.busy_text = "none: a trip that waited 30 s fails (\"pool timed out while waiting for an open connection\")";
    return r;
}

// Unknown (0) counts as 4 processors and gives 5 readers; 1 gives 3, 4 give 5, and 8 or more give
// 9. The one added keeps a reader for lighter trips when the heavy reads, bounded at one fewer for
// a known count, hold all their places.
std::size_t catalogue_readers(std::size_t cpus) {
    if (cpus == 0) cpus = 4;
    return std::min<std::size_t>(std::max<std::size_t>(cpus, 2), 8) + 1;
}

// Runs once, from places, while that function's static is being initialised. So nothing here may
// call places, place_row, make_places or body_memory, which would enter the same initialisation
// again. It only describes the bounds; no pool is created.
std::vector<PlaceRow> declare() {
    const std::size_t cpus = available_cpus();
    // The descriptors as the open-file limit splits them, for the default needs (the server
    // sizes its answer files and connections so at start: open_files.hpp).
    DescriptorNeeds needs;
    needs.file_work_threads = file_work_pool_size();
    needs.blocking_threads = blocking_pool_size();
    // Computed from the limit directly, not through descriptor_budget: building the first
    // OpenFiles can lead here, through make_places and place_row, while the sizing's mutex is
    // held, and asking for the budget would lock that mutex a second time.
    const DescriptorBudget files = plan_descriptors(open_file_limit(), needs);
    // Each queueing row: its whole, the caller's part of it and of the queue; the group's part
    // is half of the whole and of the queue, never less than the caller's.
    const auto queued = [](PlaceRow row, Part caller, Part caller_queue) {
        // Needs whole and queue set beforehand, as the four parts derive from them, and overwrites
        // any part or served text given earlier. A row that wants something else assigns it after
        // the call, as answer-files and mail-sends do.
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
        // Half of 10,000 is 5,000, which 250 networks of one group reach at 20 states each; two
        // full groups fill the table.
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
        // Eight covers the kinds of secret alone; the windows per account name in the rule text
        // come on top and are not in this number. The group gets a text but no number here.
        r.share = 8;
        r.share_rule =
            "one window per kind of secret (8), whatever addresses of its network it uses, and one per account name "
            "it fails on (10 a kind at most)";
        r.group_share_rule =
            "one window per kind of secret (8) for the group as well, a network's failures counting toward it at most "
            "half of its bounds";
        r.counted_by = kNetwork;
        r.caller_status = 429;
        r.caller_text = "Too many login attempts. Please try again later.";
        r.busy_text =
            "none: past the whole the oldest window no check holds is forgotten, an account name's at its bound "
            "only past twice the whole";
        rows.push_back(r);
    }
    {
        PlaceRow r{Place::SecretChecks, "secret-checks", PlaceLayer::Application,
                   "checks of passwords, keys and tokens running at once (bcrypt, digests)"};
        // One processor gives 2 checks, 8 give 8 and 64 give 16. With 2 at least, the half that
        // one network may hold leaves another network a check.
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
        // Both zeros must come after queued, which has just set these fields. rules_of reads a
        // zero as no bound of the group's own and puts the whole pool and the whole queue there
        // instead; the user's own half and 16 waiting jobs remain.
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
        // Half of 2 is 1, so one user's long conversion leaves the other child to others. No queue
        // bound or status is set, because takers wait rather than being refused.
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
        // A processor count of 0 still gives one picture, since a whole of 0 would let nobody
        // decode. With 8 processors a user holds 4 at most.
        r.whole = std::max<std::size_t>(1, cpus);
        r.whole_rule = "the processors";
        r.share = share_of(r.whole);
        r.share_rule = "half, one at least";
        r.counted_by = "the signed-in user";
        r.served = "in turn by user, each user's takers in their order; taken before the file-work thread that decodes, "
                   "never waited for on one: a job that comes to a picture without a place takes a free one or gives its "
                   "thread back to wait";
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
        // Replaces the quarter queued has just set, because only the budget's figure is capped at
        // 100. For 1,000 answer files the quarter is 250 and the share 100; the group then gets
        // 400, four such shares, as that is less than half. For 368 the share is 92 and the group
        // has the half, 184.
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
        // Gives a caller 4 of the 16 places and 8 of the 64 waiting ones, a group 8 and 32.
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
    rows.push_back(store_operations_row(kConfiguredStoreOperations));
    rows.push_back(store_writes_row(kConfiguredStoreOperations));
    rows.push_back(cover_pipeline_row(cpus));
    rows.push_back(kobo_build_ahead_row(share_of(file_work_pool_size())));
    rows.push_back(decompression_row(cpus));
    rows.push_back(catalogue_connections_row(catalogue_readers(cpus)));
    // The transport's places (platform/http): ServerOptions takes its defaults from them.
    {
        PlaceRow r{Place::Connections, "connections", PlaceLayer::Transport, "open connections, HTTP/1.1 and HTTP/2"};
        r.whole = files.connections;
        r.whole_rule = "FOLIOARK_MAX_CONNECTIONS (512), at most half of what the open-file limit leaves after the server's own files";
        // Zero here means no bound by address, as in DescriptorBudget, and not a share of nothing.
        // With the default needs, a limit of 1,024 makes the whole 368 and leaves the share at 64;
        // a limit of 256 makes them 64 and 32.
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
        // Whole and share count bytes in this row, not requests: 65,536 for one stream, which has
        // nobody to share them with.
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
        // At 64 KiB counted for each running handler, 32 handlers fill the 2 MiB, and the
        // connection's next request waits.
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
        // An eighth of 64 MiB is 8 MiB, as much as four connections at their full 2 MiB; eight
        // callers at their share fill the whole.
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
    // What the sessions keep of answers built whole (http/answer_memory.hpp).
    {
        // Static, so the composed texts live as long as the table and the row may refer to them
        // without a copy. The sizes are spelled out by hand and have to follow
        // kAnswerBytesPerCaller and kAnswerBytesWhole.
        static const std::string caller_text = answer_bytes_caller_text("8 MiB");
        static const std::string busy_text = answer_bytes_busy_text("64 MiB");
        PlaceRow r{Place::AnswerBytes, "answer-bytes", PlaceLayer::Transport,
                   "bytes of answers built whole in memory (JSON records and lists, feeds, pictures and pages read into "
                   "memory) waiting for their clients, over HTTP/1.1 and HTTP/2: taken before the head, held until the last "
                   "byte is taken or the answer is dropped"};
        r.whole = kAnswerBytesWhole;
        r.whole_rule = "64 MiB";
        r.share = kAnswerBytesPerCaller;
        r.share_rule = "an eighth: 8 MiB (one answer larger than that goes to a caller holding none)";
        r.group_share = kAnswerBytesPerGroup;
        r.group_share_rule = "half: 32 MiB (one answer larger than that goes to a group holding none)";
        r.counted_by = kCaller;
        r.served = "none wait: the bytes are taken or refused at once, before the head; a request of a caller holding its "
                   "whole share is refused before its handler runs";
        r.caller_status = 429;
        r.caller_text = caller_text;
        r.busy_status = 503;
        r.busy_text = busy_text;
        rows.push_back(r);
    }
    // What the /ws connections queue for their writers (stomp/broker.hpp).
    {
        PlaceRow r{Place::StompSessionQueue, "stomp-session-queue", PlaceLayer::Transport,
                   "bytes of STOMP frames waiting for one session's writer (256 frames at most)"};
        r.whole = kStompSessionQueueBytes;
        r.whole_rule = "1 MiB";
        // The session is its own caller here, so the share is the whole; what bounds one user over
        // several sessions is the share in the stomp-queued-bytes row.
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
        // Eight sessions with a full queue of 1 MiB each reach a user's 8 MiB, and eight such
        // users the 64 MiB.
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
        // Both sides of the max above come to 32 MiB at these sizes. Were the whole cut to 64 MiB,
        // its quarter would be 16 MiB and the share would stay at 32; below that whole, the
        // group's half would fall under the share, and the max on the next line would use the
        // share instead.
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
    // Books being sent by e-mail (service/mail/mail_sends.hpp): work a request leaves behind, kept
    // as a record of the catalogue from the request to its end. The waiting is the records': a
    // request is admitted or refused before anything is kept, and the admitted wait in turn.
    {
        PlaceRow r{Place::MailSends, "mail-sends", PlaceLayer::Application,
                   "books being sent by e-mail (an SMTP session or a JMAP upload each, within five minutes and one second "
                   "for every 32 KiB of the book), and the sends waiting for their turn, each a record of the book, "
                   "file, provider and recipient from its request to its end"};
        r.whole = 8;
        r.whole_rule = "8 sends";
        r.queue = 64;
        // A user gets 2 of the 8 sends and 8 of the 64 waiting, a group 4 and 32. The refusal text
        // below names the 8, so a change to the queue or to its part has to change that sentence
        // too.
        r = queued(r, {1, 4}, {1, 8});
        r.share_rule = "a quarter: 2 sends";
        r.group_share_rule = "half: 4 sends (a user is a group of its own)";
        r.counted_by = "the signed-in user who asked for the send";
        r.served = "in turn by caller: the user holding least, then the one served longest ago; a send past the "
                   "waiting bounds is refused when it is asked for, before anything is kept, and an admitted one waits "
                   "until its turn or the stop";
        r.caller_status = 429;
        r.caller_text = "You have 8 books waiting to be sent by e-mail; send more once they have gone";
        r.busy_status = 503;
        r.busy_text = "Too many books are waiting to be sent by e-mail; try again later";
        rows.push_back(r);
    }
    // The follow-ups on a book's files that an edit leaves behind (service/metadata_update).
    {
        PlaceRow r{Place::WriteBacks, "write-backs", PlaceLayer::Application,
                   "a book's follow-up after its metadata changed, running (the metadata written into its files, each "
                   "rewritten on a working copy, its sidecars and names); the books waiting for theirs are kept as ids, "
                   "each book once, and marked in the catalogue"};
        r.whole = 2;
        r.whole_rule = "2 follow-ups (at most two working copies of a book file)";
        r.share = share_of(r.whole);
        r.share_rule = "half: 1 follow-up";
        r.counted_by = "the user whose edit it follows (the server's own, the write-backs a start finds left, is "
                       "bounded by the whole alone)";
        r.served = "one taker a user waits, in turn by caller: the caller holding least, then the one served longest "
                   "ago, so one user's many edits never come before another's first; that user's books wait behind it, "
                   "each once, in the order they were edited, and an edit of a book already waiting is folded into its "
                   "follow-up, which reads the book when it runs: what waits is bounded by the books";
        r.caller_text = "none: past its share a user's next follow-up waits for its turn";
        r.busy_text = "none: takers wait in turn";
        rows.push_back(r);
    }
    // Reading progress pushed to Hardcover (service/hardcover_sync): work a progress upload
    // leaves behind, answered before it is done. None waits for a place: a position is worth
    // only its latest, so the newer positions of a book whose push is under way are folded into
    // it, and one past the bounds is dropped.
    {
        PlaceRow r{Place::HardcoverPushes, "hardcover-pushes", PlaceLayer::Application,
                   "pushes of reading progress to Hardcover under way, each for one user and book, from its start until "
                   "no newer position of that book waits behind it (the latest position that came meanwhile is pushed "
                   "next, any older one folded into it)"};
        r.whole = 32;
        r.whole_rule = "32 pushes";
        // A quarter of 32 is 8, so four users at their share fill the whole, and a push past
        // either bound is dropped rather than queued.
        r.share = share_of(r.whole, {1, 4});
        r.share_rule = "a quarter: 8 pushes";
        r.group_share_rule = "none: a user is a group of its own";
        r.counted_by = "the user whose progress is pushed";
        r.served = "none wait: a push past the bounds is not started and its position is dropped, logged; a newer position "
                   "of a book whose push is under way is always taken, folded into that push";
        r.caller_text = "none: the position is dropped, logged \"Hardcover sync skipped: too many of the user's pushes "
                        "outstanding\"";
        r.busy_text = "none: the position is dropped, logged \"Hardcover sync skipped: too many pushes outstanding\"";
        rows.push_back(r);
    }
    return rows;
}

}  // namespace

// Called with the share already written out: "8 MiB" gives "(your share of 8 MiB)". No size is
// computed here, so whoever calls it keeps the text and the enforced number alike.
std::string answer_bytes_caller_text(std::string_view share) {
    return "Too many of your answers are waiting for you to take them (your share of " + std::string(share) +
           "); try again shortly";
}

std::string answer_bytes_busy_text(std::string_view whole) {
    return "Too many answers are waiting for their clients (the server's " + std::string(whole) + "); try again shortly";
}

// The first call fixes the table: the open-file limit and the pool sizes are read then, and
// raising the limit later leaves the rows as they are. The static's initialisation is thread-safe,
// and the vector stays the same object until exit.
const std::vector<PlaceRow>& places() {
    static const std::vector<PlaceRow> rows = declare();
    return rows;
}

// A linear search that returns the first match. A Place value with no row throws
// std::out_of_range, so a new one needs its row in declare before anything is built from it. The
// reference points into the table and stays valid with it.
const PlaceRow& place_row(Place place) {
    for (const auto& row : places())
        if (row.place == place) return row;
    throw std::out_of_range("no row for a shared place");
}

// Copies the refusal texts into strings the rules own. The row's busy_status is not passed on
// here, so changing it in a row does not reach a pool built from these rules; caller_status does.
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
    // For outward-places the group's 8 places and 32 waiting pass as they are; for file-work the
    // zeros become the whole pool and its queue of 64.
    rules.group_queue_limit = row.group_queue == 0 ? row.queue : row.group_queue;
    rules.caller_status = row.caller_status == 0 ? 429 : row.caller_status;
    return rules;
}

// The one maker of places: it alone holds the key.
struct PlaceTable {
    // Both make_places overloads come through here, so a pool they return has no rules that a row
    // did not give it. Each call makes a new pool with nothing held: two pools from one row do not
    // share a count.
    static std::shared_ptr<SharedPlaces> build(const PlaceRow& row) {
        return std::make_shared<SharedPlaces>(PlacesKey{}, rules_of(row));
    }
    // Lends the key to body_memory, which constructs its object in place and so cannot go through
    // build.
    static PlacesKey key() { return PlacesKey{}; }
};

// Built on first use, with the lambda run once inside the static's initialisation. Unlike rules_of
// it copies the row's numbers as they stand, with no reading of zero as the whole or as 429, so
// the request-bodies row has to give its group share and both statuses itself.
BodyMemory& body_memory() {
    static BodyMemory place(PlaceTable::key(), [] {
        const PlaceRow& row = place_row(Place::RequestBodies);
        BodyMemoryRules rules;
        rules.whole = row.whole;
        rules.caller_share = row.share;
        rules.group_share = row.group_share;
        // The reserve and its size limit are constants of their own, not fields of the row. By the
        // row's text they are 16 MiB, kept for bodies of at most 64 KiB, which leaves larger ones
        // 112 of the 128 MiB.
        rules.small_reserve = kSmallBodyReserve;
        rules.small_body = kSmallBodyBytes;
        rules.caller_status = row.caller_status;
        rules.caller_text = std::string(row.caller_text);
        rules.busy_status = row.busy_status;
        rules.busy_text = std::string(row.busy_text);
        return rules;
    }());
    return place;
}


// Builds at the declared size. Whoever calls this has to keep the one pool and share it, as
// outward_places does with a static; a second pool would allow the whole bound over again.
std::shared_ptr<SharedPlaces> make_places(Place place) { return PlaceTable::build(place_row(place)); }

// Gives a row with its whole replaced and the shares worked out anew. Zero is raised to one first,
// so the resized pool can still admit a taker. Five places may be resized; for another one it
// throws std::invalid_argument.
PlaceRow sized_row(Place place, std::size_t whole) {
    whole = std::max<std::size_t>(whole, 1);
    switch (place) {
        case Place::StoreOperations: return store_operations_row(whole);
        // Doubled because store_writes_row halves what it gets: 16 writes wanted are passed as 32
        // operations and come out as 16.
        case Place::StoreWrites: return store_writes_row(2 * whole);
        case Place::CatalogueConnections: return catalogue_connections_row(whole);
        case Place::SecretChecks:
        case Place::AnswerFiles: {
            // A copy, so the table keeps its declared row. Queue bounds, texts and statuses are
            // taken over unchanged; only the whole and its parts are replaced.
            PlaceRow row = place_row(place);
            row.whole = whole;
            if (place == Place::AnswerFiles) {
                // The same formula as in plan_descriptors, and the two have to stay alike: the
                // HTTP/2 streams on offer come from the budget's share, while this share goes into
                // the pool's rules. 368 files give 92, 2 files give 1, and 1,000 give 100.
                row.share = std::clamp<std::size_t>(whole / kAnswerFilesCallerDivisor, 1, kMaxHttp2Streams);
                row.group_share = answer_files_group_share(whole, row.share);
            } else {
                row.share = share_of(whole);
                // As in declare, where queued gives both the caller and the group half; with a
                // whole of 1 both are 1.
                row.group_share = share_of(whole);
            }
            return row;
        }
        default: break;
    }
    throw std::invalid_argument("the whole of place '" + std::string(place_row(place).name) + "' is not sized apart");
}

// This is how OpenFiles gets its pool: the budget's answer_files replace the whole the table was
// declared with, so a later size_open_files is not tied to the limit declare read.
std::shared_ptr<SharedPlaces> make_places(Place place, std::size_t whole) { return PlaceTable::build(sized_row(place, whole)); }

}  // namespace folioark::runtime
