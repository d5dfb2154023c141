#pragma once
// Open files are a place the whole server shares. The process may hold `limit` descriptors at
// once (its soft RLIMIT_NOFILE, raised at start to the hard limit); past it every open, accept
// and socket fails alike, the catalogue's among them ("unable to open database file"). So the
// limit is split once, at start (plan_descriptors):
//
// - a reserve for what the server keeps open for itself: the catalogue (each SQLite connection
//   its file and its WAL, one shared-memory file), the listener and the runtime (epoll, timers,
//   pipes, logs, lock files), the store's operations (a socket or a file each, and the
//   connections kept for the next), the file-work threads' archives and pictures, a file for
//   each blocking-pool thread's job, the outward requests' sockets and the child processes'
//   pipes; each is bounded by its own pool;
// - connections: at most half of the rest, and never more than configured;
// - answer files: what is left. These are the descriptors an answer or an upload keeps open
//   while its client takes or sends its bytes (a book file, a store stream, a comic or EPUB
//   archive read piece by piece, an upload's spool file), at the client's pace rather than the
//   server's. Each holds an OpenFilePlace, taken before the file is opened (so before the
//   answer's head) and held until its body is sent or dropped; one caller holds at most its
//   share.
//
// An HTTP/2 connection offers as many streams as its caller may hold answer files (100 where
// the limit leaves room), so a client that keeps to the streams offered is not refused for
// files on one connection.

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/places.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/shared_places.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace folioark::runtime {

// What the server keeps open for itself, in the pools that bound it.
struct DescriptorNeeds {
    // SQLite connections of every catalogue handle the server opens.
    std::size_t catalogue_connections = 20;
    // Store operations at once (STORAGE_MAX_CONCURRENCY).
    std::size_t store_operations = 32;
    std::size_t file_work_threads = 2;
    // Threads of the blocking pool, each of which may hold a file for the time of its job (a
    // cache file written, a file opened before an answer takes it).
    std::size_t blocking_threads = 16;
    std::size_t outward_places = 16;
    std::size_t child_processes = 2;
    // The configured connection bounds (server.max_connections and its per-address share; 0:
    // no per-address bound).
    std::size_t configured_connections = kConfiguredConnections;
    std::size_t configured_connections_per_caller = kConfiguredConnectionsPerCaller;
};

// Descriptors a unit of each need may hold.
inline constexpr std::size_t kRuntimeDescriptors = 64;
inline constexpr std::size_t kDescriptorsPerCatalogueConnection = 3;
inline constexpr std::size_t kDescriptorsPerStoreOperation = 2;
inline constexpr std::size_t kDescriptorsPerFileWorkThread = 4;
inline constexpr std::size_t kDescriptorsPerBlockingThread = 1;
inline constexpr std::size_t kDescriptorsPerOutwardPlace = 4;
inline constexpr std::size_t kDescriptorsPerChildProcess = 6;
// One caller holds at most a quarter of the answer files, and never more than an HTTP/2
// connection may have streams.
inline constexpr std::size_t kAnswerFilesCallerDivisor = 4;
// The networks of one group (an IPv6 /48, an IPv4 /24) hold together at most this many
// callers' shares (and never more than half of the whole).
inline constexpr std::size_t kAnswerFilesGroupShares = 4;
constexpr std::size_t answer_files_group_share(std::size_t whole, std::size_t caller_share) {
    const std::size_t half = share_of(whole);
    const std::size_t most = kAnswerFilesGroupShares * caller_share;
    const std::size_t group = half < most ? half : most;
    return group > caller_share ? group : caller_share;
}
// Answer files waiting for a place at once (of one caller), and how long each may wait.
inline constexpr std::size_t kAnswerFilesQueueLimit = 64;
inline constexpr std::size_t kAnswerFilesCallerQueueLimit = 16;
inline constexpr std::chrono::seconds kAnswerFilePatience{10};
// The most streams an HTTP/2 connection offers.
inline constexpr std::uint32_t kMaxHttp2Streams = 100;

inline constexpr const char* kOpenFilesBusyText = "Too many files are open at once; try again shortly";
inline constexpr const char* kOpenFilesCallerBusyText = "Too many of your files are open at once; try again shortly";

struct DescriptorBudget {
    // The soft limit the budget splits.
    std::uint64_t limit = 0;
    // What the reserve would be, and what it is (less when the limit cannot hold it).
    std::uint64_t reserve_wanted = 0;
    std::uint64_t reserve = 0;
    std::size_t connections = 0;
    std::size_t connections_per_caller = 0;  // 0: no bound
    std::uint32_t http2_streams = 0;
    std::size_t answer_files = 0;
    std::size_t answer_files_per_caller = 0;
};

// The reserve of `needs`.
std::uint64_t descriptor_reserve(const DescriptorNeeds& needs);
// The split of `limit` descriptors. However low the limit, everything fits in it: the reserve
// takes at most half, the connections at most half of the rest, and each size is one at least.
DescriptorBudget plan_descriptors(std::uint64_t limit, const DescriptorNeeds& needs);

struct OpenFileLimit {
    std::uint64_t soft_before = 0;
    std::uint64_t soft = 0;
    std::uint64_t hard = 0;
};
// Raises the soft RLIMIT_NOFILE to the hard limit (to the kernel's per-process ceiling when the
// hard limit is unlimited); the limits before and after. Never lowers it.
OpenFileLimit raise_open_file_limit();
// The soft limit now.
std::uint64_t open_file_limit();

class OpenFiles;

// One answer file's place, held until destroyed.
class OpenFilePlace {
public:
    OpenFilePlace() = default;
    OpenFilePlace(OpenFilePlace&&) noexcept = default;
    OpenFilePlace& operator=(OpenFilePlace&&) noexcept = default;
    explicit operator bool() const { return static_cast<bool>(place_); }

private:
    friend class OpenFiles;
    explicit OpenFilePlace(SharedPlace place) : place_(std::move(place)) {}
    SharedPlace place_;
};

class OpenFiles {
public:
    // The "answer-files" row of the places table, sized to `whole` (its shares by the row's
    // rules: the budget's answer_files_per_caller for its answer_files).
    explicit OpenFiles(std::size_t whole);
    // A place in `caller`'s share (the caller key), served in turn, waiting at most
    // kAnswerFilePatience. Throws ServerBusy: 429 with kOpenFilesCallerBusyText past the
    // caller's share (or its group's), 503 with kOpenFilesBusyText past the whole; Cancelled
    // when `gone` is cancelled first.
    Task<OpenFilePlace> take(CallerKey caller, CancellationToken gone = {}) const;
    const SharedPlacesRules& rules() const { return places_->rules(); }
    SharedPlaces::Counts counts() const { return places_->counts(); }
    std::size_t held_by(const CallerKey& caller) const { return places_->held_by(caller); }

private:
    std::shared_ptr<SharedPlaces> places_;
};

// The server's answer files, sized by the budget of the last size_open_files (at first use,
// by plan_descriptors of the limit then and the default needs).
const OpenFiles& open_files();
// The budget open_files() was sized by.
DescriptorBudget descriptor_budget();
// Sizes open_files() anew; answer files held meanwhile keep the places they took.
void size_open_files(const DescriptorBudget& budget);

}  // namespace folioark::runtime
