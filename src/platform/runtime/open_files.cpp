/*
 * Turns the process's descriptor limit into a budget and hands out places for the files that
 * answers and uploads keep open. raise_open_file_limit lifts the soft limit, plan_descriptors
 * splits a limit into reserve, connections and answer files, and OpenFiles::take waits for one
 * place or throws ServerBusy. One process-wide sizing holds the current budget and its pool:
 * size_open_files sets it, or the first reader derives it from the limit at that moment, and
 * raising the limit afterwards does not change it.
 */
#include "platform/runtime/open_files.hpp"

#include "platform/runtime/busy.hpp"
#include "platform/runtime/places.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <optional>

namespace folioark::runtime {

namespace {

// Far past anything a server of this kind can use; keeps the sums below well inside 64 bits.
constexpr std::uint64_t kLimitCeiling = std::uint64_t{1} << 30;

std::uint64_t as_count(rlim_t value) {
    return value == RLIM_INFINITY ? kLimitCeiling : std::min<std::uint64_t>(value, kLimitCeiling);
}

// The most descriptors the kernel lets one process have (fs.nr_open).
std::optional<rlim_t> kernel_ceiling() {
    std::ifstream in("/proc/sys/fs/nr_open");
    rlim_t value = 0;
    if (in >> value && value > 0) return value;
    return std::nullopt;
}

}  // namespace

std::uint64_t descriptor_reserve(const DescriptorNeeds& needs) {
    return kRuntimeDescriptors + needs.catalogue_connections * kDescriptorsPerCatalogueConnection +
           needs.store_operations * kDescriptorsPerStoreOperation +
           needs.file_work_threads * kDescriptorsPerFileWorkThread +
           needs.blocking_threads * kDescriptorsPerBlockingThread + needs.outward_places * kDescriptorsPerOutwardPlace +
           needs.child_processes * kDescriptorsPerChildProcess;
}

// With the default needs the reserve is 288. A limit of 1,024 then leaves 736: 368 connections (of
// 512 configured) and 368 answer files, 92 of them for one caller, with as many HTTP/2 streams.
DescriptorBudget plan_descriptors(std::uint64_t limit, const DescriptorNeeds& needs) {
    DescriptorBudget out;
    out.limit = std::min(limit, kLimitCeiling);
    out.reserve_wanted = descriptor_reserve(needs);
    out.reserve = std::min(out.reserve_wanted, out.limit / 2);
    const std::uint64_t rest = out.limit - out.reserve;
    const std::uint64_t configured = std::max<std::uint64_t>(needs.configured_connections, 1);
    out.connections = static_cast<std::size_t>(std::clamp<std::uint64_t>(rest / 2, 1, configured));
    out.connections_per_caller =
        needs.configured_connections_per_caller == 0
            ? 0
            : std::min(needs.configured_connections_per_caller, std::max<std::size_t>(1, out.connections / 2));
    out.answer_files = static_cast<std::size_t>(std::max<std::uint64_t>(1, rest - std::min<std::uint64_t>(rest, out.connections)));
    out.answer_files_per_caller =
        std::clamp<std::size_t>(out.answer_files / kAnswerFilesCallerDivisor, 1, kMaxHttp2Streams);
    out.http2_streams = static_cast<std::uint32_t>(out.answer_files_per_caller);
    return out;
}

OpenFileLimit raise_open_file_limit() {
    OpenFileLimit out;
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return out;
    out.soft_before = as_count(now.rlim_cur);
    out.hard = as_count(now.rlim_max);
    rlim_t wanted = now.rlim_max;
    if (wanted == RLIM_INFINITY) {
        const auto ceiling = kernel_ceiling();
        // With no readable ceiling, wanted equals the current soft limit, which makes the raise
        // below a no-op.
        if (!ceiling) wanted = now.rlim_cur;
        else wanted = *ceiling;
    }
    // RLIM_INFINITY is no count to compare, and a smaller value would lower the limit, so both
    // cases leave it alone. If setrlimit fails, now keeps the old values and soft reports what
    // really holds.
    if (wanted != RLIM_INFINITY && now.rlim_cur != RLIM_INFINITY && wanted > now.rlim_cur) {
        rlimit raised = now;
        raised.rlim_cur = wanted;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) now = raised;
    }
    out.soft = as_count(now.rlim_cur);
    return out;
}

std::uint64_t open_file_limit() {
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return 0;
    return as_count(now.rlim_cur);
}

OpenFiles::OpenFiles(std::size_t whole) : places_(make_places(Place::AnswerFiles, whole)) {}

Task<OpenFilePlace> OpenFiles::take(CallerKey caller, CancellationToken gone) const {
    const CallerKey group = caller.group();
    auto waiting = places_->take_within(caller, std::move(gone), kAnswerFilePatience);
    auto place = co_await std::move(waiting);
    if (place) co_return OpenFilePlace(std::move(*place));
    // The wait ran out: the caller's own files held it (429), or everyone's (503).
    const auto& r = places_->rules();
    // The holdings are read after the wait, so the status tells what blocks the caller at the
    // refusal, not when it asked.
    if (places_->held_by(caller) >= r.caller_places || places_->held_by_group(group) >= r.group_places) {
        throw ServerBusy(429, r.caller_busy_text);
    }
    throw ServerBusy(503, r.busy_text);
}

namespace {

struct Sized {
    std::mutex mutex;
    DescriptorBudget budget;
    // Never destroyed: a place taken from an earlier sizing refers to its own whole.
    const OpenFiles* files = nullptr;
};

// Reached through a pointer that is never deleted, so it stays usable while other statics are
// destroyed at exit.
Sized& sized() {
    static auto* kept = new Sized();
    return *kept;
}

const Sized& sized_once() {
    auto& s = sized();
    std::lock_guard lock(s.mutex);
    if (!s.files) {
        DescriptorNeeds needs;
        needs.file_work_threads = file_work_pool_size();
        needs.blocking_threads = blocking_pool_size();
        s.budget = plan_descriptors(open_file_limit(), needs);
        s.files = new OpenFiles(s.budget.answer_files);
    }
    return s;
}

}  // namespace

const OpenFiles& open_files() {
    const auto& s = sized_once();
    return *s.files;
}

DescriptorBudget descriptor_budget() {
    const auto& s = sized_once();
    // sized_once has released the mutex by now; std::mutex is not recursive, so it must not be
    // locked before that call.
    std::lock_guard lock(sized().mutex);
    return s.budget;
}

void size_open_files(const DescriptorBudget& budget) {
    auto& s = sized();
    std::lock_guard lock(s.mutex);
    // The new pool starts with nothing held: places from the earlier one count only against that
    // one.
    s.budget = budget;
    s.files = new OpenFiles(budget.answer_files);
}

}  // namespace folioark::runtime
