/*
 * Carries out the store handle's operations on top of a local or S3 backend. A read takes an
 * operation place; a write first passes the write hold, then takes a write place and an operation
 * place. The key is then turned into a store path, the backend is called, and its BackendError is
 * mapped to an ApiError. Handles made for different callers share the backend, the places and the
 * hold, so limits and holds apply across them. Streams and listings keep the handle alive and
 * manage their place themselves while they are being read.
 */
#include "core/blob/blob_store.hpp"

#include "core/blob/local_backend.hpp"
#include "core/blob/object_key.hpp"
#include "core/blob/s3_client.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/busy.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/places.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/unicode.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <system_error>

namespace folioark::core::blob {
namespace {

constexpr std::string_view kBlobStoreTarget = "folioark_core::blob";
// The most one blocking file read brings in; 256 full reads make one 16 MiB part.
constexpr std::size_t kReadBuffer = 64 * 1024;
// Bounds the memory of an upload: two parts being sent and one being filled or waiting come to
// about 48 MiB of part data in put_reader.
constexpr std::size_t kPartsInFlight = 2;
// The store's places cannot be more than this.
constexpr std::uint64_t kMaxPermits = 2305843009213693951ull;

// Blank: unset, or nothing but Unicode white space.
bool is_blank(const std::optional<std::string>& v) { return !v || text::trim(*v).empty(); }

// Zero becomes one, since a store without places could never run an operation; 8 stays 8. A count
// above the maximum is refused rather than lowered, so a mistyped setting shows itself.
std::size_t permits_for(std::uint64_t max_concurrency) {
    if (max_concurrency > kMaxPermits) {
        throw ApiError::storage(fmt::format("storage.max_concurrency {} exceeds the largest permit count {}",
                                            max_concurrency, kMaxPermits));
    }
    return static_cast<std::size_t>(std::max<std::uint64_t>(max_concurrency, 1));
}

// The local root is the data directory, which holds the database too: a whole-store listing
// or prefix deletion there would reach files that are not objects.
void refuse_local_root(const BlobStore& store, std::string_view prefix, const std::string& path) {
    // The test looks at the normalised path, not at the prefix as written, so any spelling that
    // normalises to nothing is caught. Bucket stores pass even with an empty path.
    if (store.is_local && path.empty()) {
        throw ApiError::storage(fmt::format("Refusing an empty prefix '{}' on local storage: its root is the data directory", prefix));
    }
}

// Shared between put_reader and its part tasks, and held through a shared_ptr so that it lives as
// long as the last task using it. The first failure is kept and later ones are dropped; `cancel`
// is raised by put_reader to stop parts already under way.
struct PartState {
    std::mutex mutex;
    std::optional<BackendError> failure;
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);

    // Returns a copy, so the caller can examine the failure after the lock is gone while other
    // parts still run.
    std::optional<BackendError> failed() {
        std::lock_guard g(mutex);
        return failure;
    }
};

// `done` goes with the part's end: the upload waits on it before it sends another.
Task<void> run_part(std::shared_ptr<MultipartUpload> upload, std::shared_ptr<PartState> state, int number,
                    std::string data, runtime::OneshotSender<bool> done) {
    // A failure is recorded here instead of leaving the task, because nobody awaits the spawned
    // task itself; put_reader learns of it through failed(). The parameters are taken by value so
    // that they live in this coroutine's frame.
    try {
        co_await upload->upload_part(number, std::move(data), state->cancel);
    } catch (const BackendError& e) {
        std::lock_guard g(state->mutex);
        if (!state->failure) state->failure = e;
    } catch (const std::exception& e) {
        std::lock_guard g(state->mutex);
        if (!state->failure) state->failure = BackendError(e.what());
    }
    // Sent after the failure is recorded, so whoever wakes on this signal and then calls failed()
    // sees it.
    done.send(true);
}

// The parts of one upload in flight, its own: the oldest is waited for before another is sent.
class PartsInFlight {
public:
    // Keeps the receiving end in start order and hands the sending end to the part's task, which
    // signals through it when it ends.
    runtime::OneshotSender<bool> start() {
        auto [done, ended] = runtime::oneshot<bool>();
        parts_.push_back(std::move(ended));
        return std::move(done);
    }
    bool full() const { return parts_.size() >= kPartsInFlight; }
    // Needs at least one part in flight, since front() of an empty deque is undefined; callers
    // test full() or the emptiness first. Parts are awaited in start order: if part 2 ends before
    // part 1, part 3 still waits for part 1.
    Task<void> oldest_ends() {
        auto oldest = std::move(parts_.front());
        parts_.pop_front();
        try {
            co_await oldest.receive();
        } catch (const runtime::ChannelClosed&) {
            // Ended without a word (its task was torn down): ended all the same.
        }
    }
    Task<void> all_end() {
        while (!parts_.empty()) co_await oldest_ends();
    }

private:
    std::deque<runtime::OneshotReceiver<bool>> parts_;
};

// The rules of a place's refusal as a store operation's failure: the caller's own share (429)
// or a full queue (503), never a fault of the store.
ApiError refusal_of(const runtime::ServerBusy& refused) {
    // Any status other than 429 becomes Busy. is_store_refusal recognises these two kinds, so
    // another kind chosen here would no longer be told apart from a failing store.
    if (refused.status() == 429) return ApiError::too_many_requests(refused.what()).with_retry_after(std::chrono::seconds(5));
    return ApiError::busy(refused.what()).with_retry_after(std::chrono::seconds(5));
}

// How a handle's take waits past the shares: a request is refused, a task waits in turn.
runtime::WhenFull when_full_for(const StoreCaller& caller) {
    return caller.request ? runtime::WhenFull::Refuse : runtime::WhenFull::Wait;
}

}  // namespace

// Collects every missing setting instead of stopping at the first, so one error names them all:
// with just bucket and key set, it returns SPACES_ENDPOINT and SPACES_SECRET. The region is not
// checked.
std::vector<std::string> missing_s3_settings(const StoreSettings& s) {
    std::vector<std::string> out;
    if (is_blank(s.endpoint)) out.emplace_back("SPACES_ENDPOINT");
    if (is_blank(s.bucket)) out.emplace_back("SPACES_BUCKET");
    if (is_blank(s.key)) out.emplace_back("SPACES_KEY");
    if (is_blank(s.secret)) out.emplace_back("SPACES_SECRET");
    return out;
}

// ---------------------------------------------------------------------------------------------
// Streams

ObjectByteStream::ObjectByteStream(std::string key, runtime::SharedPlace permit, std::unique_ptr<ByteSource> source,
                                   std::shared_ptr<const BlobStore> store)
    : key_(std::move(key)), permit_(std::move(permit)), source_(std::move(source)), store_(std::move(store)) {}

namespace {

// One place of `places` for `store`'s caller, waited for no longer than the store's permit time
// limit. A cancelled wait surfaces as the awaiting operation's cancellation, not as a failure of
// the store.
Task<runtime::SharedPlace> bounded_acquire(const BlobStore& store, runtime::SharedPlaces& places, runtime::WhenFull when_full) {
    const runtime::CallerKey& caller = store.caller().key;
    // A place that is free at once is taken without waiting, so `when_full` and the time limit
    // matter only past this line.
    if (auto place = places.try_take(caller)) co_return std::move(*place);
    std::optional<runtime::SharedPlace> got;
    try {
        // A zero or negative limit means waiting without one; otherwise take_within leaves `got`
        // empty when the time runs out.
        if (store.permit_timeout.count() <= 0) {
            auto taking = places.take(caller, {}, when_full);
            got = co_await std::move(taking);
        } else {
            auto taking = places.take_within(caller, {}, store.permit_timeout, when_full);
            got = co_await std::move(taking);
        }
    } catch (const runtime::ServerBusy& refused) {
        // Answered to its client; a flood of them is no news for the log.
        log::debug(kBlobStoreTarget, "A store operation was refused for its caller's share",
                   {{"caller", caller.text()}, {"status", refused.status()}});
        throw refusal_of(refused);
    }
    if (got) co_return std::move(*got);
    log::warn(kBlobStoreTarget, "No store permit came within the time limit",
              {{"waited_ms", store.permit_timeout.count()}, {"capacity", places.rules().places},
               {"caller", caller.text()}});
    // Running out of time is a storage error with a Busy fault, not one of the two refusal kinds,
    // so callers that ask is_store_refusal see a store problem here.
    throw ApiError::storage(fmt::format("no store permit came within {} ms", store.permit_timeout.count()))
        .with_storage_fault(StorageFault::Busy);
}

}  // namespace

// With a store_, each piece is read under its own place: the first uses the one handed over by the
// opener, and later calls take a new one. Without a store_, the one place stays with the stream
// until a failure, reset() or its destruction. A stream that was reset answers nullopt, as at its
// end.
Task<std::optional<std::string>> ObjectByteStream::next() {
    if (!source_) co_return std::nullopt;
    // A piece of a stream under way waits its turn: a refusal now would cut its answer short.
    if (!permit_ && store_) permit_ = co_await bounded_acquire(*store_, *store_->operations, runtime::WhenFull::Wait);
    std::optional<std::string> piece;
    try {
        piece = co_await source_->next();
    } catch (const BackendError& e) {
        // A failed read gives its place back at once, since the caller may keep the broken stream
        // for a while before destroying it.
        permit_.release();
        throw map_store_error(key_, e);
    }
    // The place bounds reads of the store, never the wait for whoever takes this piece.
    if (store_) permit_.release();
    co_return piece;
}

void ObjectByteStream::reset() {
    // The source goes first, so whatever it holds open is closed while the place still counts it.
    source_.reset();
    permit_.release();
}

ObjectByteStream box_permit_stream(std::string key, runtime::SharedPlace permit, std::unique_ptr<ByteSource> source,
                                   std::shared_ptr<const BlobStore> store) {
    return ObjectByteStream(std::move(key), std::move(permit), std::move(source), std::move(store));
}

// Tells a refusal for lack of places from a failure of the store: refusal_of produces exactly
// these two kinds.
bool is_store_refusal(const ApiError& error) {
    return error.kind() == ApiErrorKind::TooManyRequests || error.kind() == ApiErrorKind::Busy;
}

// Nothing is asked of the store yet: the place is taken and the backend listing opened by the
// first next(), so errors about the prefix appear there.
ObjectListing::ObjectListing(std::shared_ptr<const BlobStore> store, std::string prefix)
    : store_(std::move(store)), prefix_(std::move(prefix)) {}

ObjectListing::~ObjectListing() = default;

// Unlike a byte stream, a listing keeps one place from its first call to its end. Items come back
// with keys in `location`, not store paths. After the end, each further call answers nullopt.
Task<std::optional<ObjectMetadata>> ObjectListing::next() {
    if (ended_) co_return std::nullopt;
    if (!started_) {
        started_ = true;
        permit_ = co_await acquire_permit(*store_);
        try {
            path_ = object_path(*store_, prefix_);
            refuse_local_root(*store_, prefix_, path_);
            source_ = store_->store->list(path_);
        } catch (...) {
            // No source exists after a refused prefix, so the listing is marked ended; a later
            // call then answers nullopt instead of reaching for a null source_.
            ended_ = true;
            permit_.release();
            throw;
        }
    }
    for (;;) {
        std::optional<ObjectMetadata> item;
        try {
            item = co_await source_->next();
        } catch (const BackendError& e) {
            // Source and place are kept, because a ListSource may be asked again for the items
            // after a failure.
            throw map_store_error(prefix_, e);
        }
        if (!item) {
            ended_ = true;
            source_.reset();
            permit_.release();
            // A single ignored key was already logged when it was met, so the total is worth a
            // line only from two upwards: 1 key gives one warning, 500 keys give two.
            if (foreign_ > 1) {
                log::warn(kBlobStoreTarget, "The store's listing held keys outside the prefix asked for; all were ignored",
                          {{"prefix", prefix_}, {"ignored", foreign_}});
            }
            co_return std::nullopt;
        }
        if (!listed_under(path_, item->location)) {
            // Said once per listing with the first such key, and counted at the end: a store
            // that ignores the prefix may send the whole bucket.
            if (foreign_++ == 0) {
                log::warn(kBlobStoreTarget, "The store listed a key outside the prefix asked for; ignoring it",
                          {{"prefix", prefix_}, {"key", item->location}});
            }
            continue;
        }
        // The check above needs the full store path, so the prefix is taken off only after it.
        item->location = keys_from_listing(*store_, item->location);
        co_return item;
    }
}

// Returns 0 at the end of the file and may return fewer bytes than asked for. A read interrupted
// by a signal is repeated; other errors are thrown as system_error, which put_reader turns into a
// storage error.
std::size_t FdReader::read(char* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd_, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::system_category());
    }
}

// ---------------------------------------------------------------------------------------------
// Handle and helpers

struct BlobStore::WriteHold {
    // Guards the fields below. The hold sits behind a shared_ptr, so handles copied for callers
    // see the same one, and a hold set through one of them stops the writes of all.
    mutable std::mutex mutex;
    // A value means that writes are held; it is also the text of the refusal when no `cause` is
    // given.
    std::optional<std::string> why;
    // Keys that start with this text may still be written during a hold.
    std::string claim_keys;
    // When set, thrown in place of the general storage error, so its kind and fault reach the
    // writer.
    std::optional<ApiError> cause;
    // Counts the changes of `why`: a cached health probe taken under another hold is stale.
    std::uint64_t changes = 0;
};

// `store` copies store_ rather than moving it, because probe_store falls back to the same pointer
// and moves it; store must therefore be initialised before probe_store. Write places are a share
// of the permits, with zero counted as one.
BlobStore::BlobStore(std::string prefix_, std::filesystem::path cache_dir_, std::shared_ptr<ObjectBackend> store_,
                     std::size_t permits, std::shared_ptr<S3Client> signer_, bool is_local_,
                     std::shared_ptr<ObjectBackend> probe_store_, std::chrono::milliseconds permit_timeout_,
                     std::chrono::milliseconds operation_timeout_)
    : prefix(std::move(prefix_)),
      cache_dir(std::move(cache_dir_)),
      store(store_),
      operations(runtime::make_places(runtime::Place::StoreOperations, permits)),
      writes(runtime::make_places(runtime::Place::StoreWrites, runtime::share_of(std::max<std::size_t>(permits, 1)))),
      signer(std::move(signer_)),
      is_local(is_local_),
      probe_store(probe_store_ ? std::move(probe_store_) : std::move(store_)),
      permit_timeout(permit_timeout_),
      operation_timeout(operation_timeout_),
      hold_(std::make_shared<WriteHold>()) {}

// Only the caller differs in the copy; places, backend and hold stay common, so making many
// handles does not raise any limit. The `true` marks a request, which is refused past its shares
// instead of waiting.
std::shared_ptr<BlobStore> BlobStore::for_request(runtime::CallerKey caller) const {
    auto mine = std::make_shared<BlobStore>(*this);
    mine->caller_ = StoreCaller{std::move(caller), true};
    return mine;
}

// The same kind of copy for background work: `false` makes its takes wait in turn where a request
// would be refused.
std::shared_ptr<BlobStore> BlobStore::for_task(runtime::CallerKey caller) const {
    auto mine = std::make_shared<BlobStore>(*this);
    mine->caller_ = StoreCaller{std::move(caller), false};
    return mine;
}

// The place is held by the returned object, so callers keep it in a local variable until the
// backend has finished; dropping it early would let more operations run than the limit allows.
Task<runtime::SharedPlace> acquire_permit(const BlobStore& store) {
    co_return co_await bounded_acquire(store, *store.operations, when_full_for(store.caller()));
}

Task<WritePermits> acquire_write_permits(const BlobStore& store, std::string_view key) {
    // Tested before any waiting, so a write that the hold forbids fails at once and occupies no
    // place.
    if (auto failure = store.held_write_failure(key)) throw std::move(*failure);
    WritePermits permits;
    // The write's place first: a write that waits for one holds no operation meanwhile.
    permits.share = co_await bounded_acquire(store, *store.writes, when_full_for(store.caller()));
    permits.permit = co_await bounded_acquire(store, *store.operations, when_full_for(store.caller()));
    co_return permits;
}

// Joins the handle's prefix and the normalised key: with prefix "app", "covers/1.jpg" becomes
// "app/covers/1.jpg" and an empty key becomes "app". Without a prefix an empty key gives an empty
// path, the case refuse_local_root looks for. A key that does not normalise is a storage error.
std::string object_path(const BlobStore& store, std::string_view key) {
    auto check = normalise_key(key);
    if (check.error) throw ApiError::storage(fmt::format("Invalid object key '{}': {}", key, *check.error));
    if (store.prefix.empty()) return check.path;
    if (check.path.empty()) return store.prefix;
    return store.prefix + "/" + check.path;
}

ApiError map_store_error(std::string_view key, const BackendError& error) {
    // The key stays out of the text: a not-found error is answered to the client as it stands,
    // and no answer may tell how the store is laid out.
    if (error.not_found()) return ApiError::not_found("Object not found");
    if (error.no_space()) {
        // The one place that knows the full path: the administrator needs it to find the disk.
        log::error(kBlobStoreTarget, "No space left for an object", {{"key", key}, {"path", error.path()}, {"error", error.what()}});
        return ApiError::no_space(fmt::format("{}: {}", key, error.what()));
    }
    // The backend's fault is carried along, since probe() and the client's answer depend on the
    // kind of failure and not on its text.
    return ApiError::storage(fmt::format("{}: {}", key, error.what())).with_storage_fault(error.fault());
}

// Content types go to a bucket only; the local backend is handed none, whatever the caller passed.
std::optional<std::string> put_attributes(const BlobStore& store, std::optional<std::string> content_type) {
    if (store.is_local) return std::nullopt;
    return content_type;
}

// The reverse of object_path: with prefix "app", "app/covers/1.jpg" becomes "covers/1.jpg" and
// "app" becomes the empty key. "apple/x" comes back unchanged, because the character after the
// prefix is not a slash.
std::string keys_from_listing(const BlobStore& store, const std::string& location) {
    if (store.prefix.empty()) return location;
    if (location == store.prefix) return "";
    if (location.size() > store.prefix.size() && location.compare(0, store.prefix.size(), store.prefix) == 0 &&
        location[store.prefix.size()] == '/') {
        return location.substr(store.prefix.size() + 1);
    }
    return location;
}

// True only for locations strictly below `path`. For "covers", "covers/1.jpg" counts, but "covers"
// itself and "covers-old/1.jpg" do not; without the slash test a deletion of "covers" would reach
// its neighbour. An empty path accepts everything.
bool listed_under(std::string_view path, std::string_view location) {
    if (path.empty()) return true;
    return location.size() > path.size() && location.starts_with(path) && location[path.size()] == '/';
}

namespace {

// "local" or "spaces", whatever the letter case; another backend is refused.
std::string checked_backend(const StoreSettings& settings) {
    auto backend = text::ascii_lower(settings.backend);
    if (backend != "local" && backend != "spaces") {
        throw ApiError::storage(fmt::format("Unknown STORAGE_BACKEND '{}' (expected 'local' or 'spaces')", backend));
    }
    return backend;
}

}  // namespace

// Runs the checks on the settings ahead of opening the store and throws what they throw. For local
// storage a missing root passes, since open_local_store creates it, while a plain file in its
// place is refused.
void check_store_settings(const StoreSettings& settings) {
    if (checked_backend(settings) == "spaces") {
        // Building the clients reads every setting and makes nothing: no request, no file.
        (void)open_spaces_store(settings, settings.cache_dir);
        return;
    }
    (void)permits_for(settings.max_concurrency);
    // Looked at, not made: a start that is refused leaves no directory behind.
    std::error_code ec;
    // If the path cannot be examined, exists() answers false and the check passes; the error is
    // left to open_local_store.
    if (std::filesystem::exists(settings.local_root, ec) && !std::filesystem::is_directory(settings.local_root, ec)) {
        throw ApiError::storage(fmt::format("Failed to create local storage root {}: {}", settings.local_root.string(),
                                            std::make_error_code(std::errc::not_a_directory).message()));
    }
}

BlobStoreHandle open_store(const StoreSettings& settings) {
    if (checked_backend(settings) == "local") return open_local_store(settings.local_root, settings.cache_dir, settings);
    return open_spaces_store(settings, settings.cache_dir);
}

BlobStoreHandle open_local_store(const std::filesystem::path& root, const std::filesystem::path& cache_dir,
                                 const StoreSettings& settings) {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    // The first test keeps an error from create_directories, and the last keeps one from
    // is_directory itself; only a path that was examined and is no directory gets the
    // not_a_directory code.
    if (!ec && !std::filesystem::is_directory(root, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) throw ApiError::storage(fmt::format("Failed to create local storage root {}: {}", root.string(), ec.message()));
    // The canonical path is absolute and free of symbolic links, so a later change of the working
    // directory does not move the store.
    auto absolute = std::filesystem::canonical(root, ec);
    if (ec) throw ApiError::storage(fmt::format("Failed to open local storage root: {}", ec.message()));
    // The null signer makes presigned_get_url answer nullopt, and the null probe store makes
    // probe() use the ordinary backend. The prefix is empty, so keys are paths relative to the
    // root.
    return std::make_shared<BlobStore>("", cache_dir, make_local_backend(absolute), permits_for(settings.max_concurrency),
                                       nullptr, true, nullptr, settings.permit_timeout, settings.operation_timeout);
}

// Builds two clients with the same credentials: one for normal work and signing, and one with
// short limits for the health probe. Building them sends no request, which check_store_settings
// relies on.
BlobStoreHandle open_spaces_store(const StoreSettings& settings, const std::filesystem::path& cache_dir) {
    auto missing = missing_s3_settings(settings);
    if (!missing.empty()) {
        throw ApiError::storage(fmt::format("STORAGE_BACKEND=spaces requires {} to be set", fmt::join(missing, ", ")));
    }
    std::shared_ptr<S3Client> client;
    std::shared_ptr<S3Client> probe_client;
    try {
        // Endpoint, bucket, key and secret can be dereferenced because missing_s3_settings has
        // just shown that each has a value; reading them before that check would be undefined for
        // an unset one.
        S3Settings s3{*settings.endpoint, settings.region, *settings.bucket, *settings.key, *settings.secret, {}, {}};
        s3.retry.initial_backoff = settings.retry_initial_backoff;
        s3.retry.max_retries = settings.retry_max;
        // A zero or negative operation timeout stands for no limit, expressed as an enormous
        // duration.
        s3.retry.time_limit = settings.operation_timeout.count() > 0 ? settings.operation_timeout
                                                                     : std::chrono::milliseconds::max() / 2;
        s3.limits.connect = settings.connect_timeout;
        s3.limits.first_byte = settings.first_byte_timeout;
        s3.limits.idle = settings.idle_timeout;
        s3.max_list_pages = settings.max_list_pages;
        s3.limits.min_body_rate = settings.min_body_rate;
        // No attempt outlives the operation's limit; a streamed GET is bounded by its body's
        // floor instead, since it lasts as long as its reader takes.
        s3.limits.attempt = settings.operation_timeout;
        // The probe makes two requests, one attempt each, each within half its limit.
        S3Settings probe = s3;
        probe.retry.max_retries = 0;
        // A probe timeout of 5000 ms gives each request 2500 ms. One of 1 ms would halve to 0, so
        // the result is raised to 1 ms.
        const auto half = std::max<std::chrono::milliseconds>(settings.probe_timeout / 2, std::chrono::milliseconds(1));
        probe.limits = S3TimeLimits{half, half, half, half};
        // `s3` is moved from here, so the probe's settings had to be copied before this line.
        client = std::make_shared<S3Client>(std::move(s3));
        probe_client = std::make_shared<S3Client>(std::move(probe));
    } catch (const std::exception& e) {
        throw ApiError::storage(fmt::format("Failed to build Spaces client: {}", e.what()));
    }
    std::string prefix;
    // A prefix of nothing but white space counts as none. Any other goes through the same
    // normalisation as object keys, so a bad one is refused when the store opens and not at the
    // first operation.
    if (auto trimmed = text::trim(settings.prefix); !trimmed.empty()) {
        auto check = normalise_key(trimmed);
        if (check.error) throw ApiError::storage(fmt::format("Invalid STORAGE_PREFIX: {}", *check.error));
        prefix = check.path;
    }
    auto permits = permits_for(settings.max_concurrency);
    // The one client is passed twice, as the backend and as the signer of download links.
    return std::make_shared<BlobStore>(prefix, cache_dir, client, permits, client, false, probe_client,
                                       settings.permit_timeout, settings.operation_timeout);
}

// ---------------------------------------------------------------------------------------------
// Writes and listing

Task<ObjectMetadata> BlobStore::put_bytes(std::string key, std::string payload, std::optional<std::string> content_type) const {
    auto permit = co_await acquire_write_permits(*this, key);
    auto path = object_path(*this, key);
    // Measured before the payload is moved away; afterwards its size would no longer be reliable.
    auto size = payload.size();
    try {
        auto meta = co_await store->put(path, std::move(payload), put_attributes(*this, std::move(content_type)));
        // Location, size and time are filled in here, so they do not depend on what the backend
        // returns; the entity tag and version stay the backend's. The location is the store path,
        // and the time is this machine's clock.
        meta.location = path;
        meta.size = size;
        meta.last_modified = std::chrono::system_clock::now();
        co_return meta;
    } catch (const BackendError& e) {
        throw map_store_error(key, e);
    }
}

// Reads the file piece by piece and gathers 16 MiB parts. A 40 MiB file goes up as parts of 16, 16
// and 8 MiB, a 10 MiB file as one plain put, and a file of exactly 16 MiB as a multipart upload of
// one part. The write and operation places are held for the whole upload, however many parts it
// has.
Task<ObjectMetadata> BlobStore::put_reader(std::string key, std::shared_ptr<FileReader> file,
                                           std::optional<std::string> content_type) const {
    auto permit = co_await acquire_write_permits(*this, key);
    auto path = object_path(*this, key);
    auto attributes = put_attributes(*this, std::move(content_type));
    auto executor = co_await boost::asio::this_coro::executor;

    // The multipart upload starts only when a whole part is ready: a file smaller than one part
    // (the empty file included) goes up as one put, since S3 refuses to complete an upload
    // without parts.
    std::shared_ptr<MultipartUpload> upload;
    auto parts = std::make_shared<PartState>();
    PartsInFlight in_flight;
    std::string part;
    std::string buffer(kReadBuffer, '\0');
    std::uint64_t total = 0;
    int next_part = 1;
    std::optional<ApiError> failure;
    ObjectMetadata written;
    written.location = path;

    // Waits for a free slot first and tests for failure afterwards, so an error of the part just
    // awaited stops the next one from being sent. The lambda captures by reference and must be
    // awaited while put_reader's frame lives, as both calls do.
    auto start_part = [&](std::string data) -> Task<void> {
        if (in_flight.full()) co_await in_flight.oldest_ends();
        if (auto f = parts->failed()) throw map_store_error(key, *f);
        runtime::spawn(executor, run_part(upload, parts, next_part++, std::move(data), in_flight.start()), "upload part");
    };

    try {
        for (;;) {
            std::size_t n = 0;
            try {
                // The read may block on the disk, so it is passed to runtime::blocking; `buffer`
                // stays valid because this coroutine is suspended until the read ends.
                n = co_await runtime::blocking([&] { return file->read(buffer.data(), buffer.size()); });
            } catch (const std::exception& e) {
                // Converted to ApiError so that the outer handler catches it and the clean-up
                // below runs for a failed read as well.
                throw ApiError::storage(fmt::format("{}: read failed during upload: {}", key, e.what()));
            }
            if (n == 0) break;
            // Looked at after each read, so a failed part ends the upload without the rest of the
            // file being read.
            if (auto f = parts->failed()) throw map_store_error(key, *f);
            std::size_t used = 0;
            while (used < n) {
                // Takes no more than the current part still lacks. If it lacks 10 KiB and 64 KiB
                // were read, 10 KiB complete it and the loop puts the other 54 KiB into the next
                // part.
                std::size_t take = std::min<std::size_t>(n - used, kPartSize - part.size());
                part.append(buffer.data() + used, take);
                used += take;
                if (part.size() == kPartSize) {
                    if (!upload) {
                        try {
                            upload = co_await store->start_multipart(path, attributes);
                        } catch (const BackendError& e) {
                            throw map_store_error(key, e);
                        }
                    }
                    // std::exchange leaves `part` as a known empty string; after a plain move its
                    // content would be unspecified, and its size is used to fill the next part.
                    co_await start_part(std::exchange(part, std::string()));
                }
            }
            total += n;
        }
        // No upload means that no part was ever started, so there is nothing in flight to wait for
        // before this put.
        if (!upload) {
            try {
                auto meta = co_await store->put(path, std::move(part), attributes);
                written.e_tag = std::move(meta.e_tag);
                written.version = std::move(meta.version);
            } catch (const BackendError& e) {
                throw map_store_error(key, e);
            }
            written.size = total;
            written.last_modified = std::chrono::system_clock::now();
            co_return written;
        }
        // The rest of the file, which may be shorter than a part. It is empty when the length is
        // an exact multiple of 16 MiB.
        if (!part.empty()) co_await start_part(std::move(part));
        co_await in_flight.all_end();
        // The last parts may have failed after the previous test; completing without this look
        // would ask for an object with a part missing.
        if (auto f = parts->failed()) throw map_store_error(key, *f);
    } catch (const ApiError& e) {
        // co_await is not allowed inside a catch handler, so the error is stored and the clean-up
        // that must wait happens below.
        failure = e;
    }

    if (failure) {
        // Stop the parts still in flight, wait for them, and abort so that no incomplete
        // upload is left in the bucket.
        parts->cancel->store(true);
        co_await in_flight.all_end();
        if (upload) {
            try {
                co_await upload->abort();
            } catch (const BackendError& e) {
                log::warn(kBlobStoreTarget, "put_reader: failed to abort multipart upload",
                          {{"key", key}, {"error", e.what()}, {"upload_error", failure->text()}});
            }
        }
        // The caller gets the first error even if the abort failed too; that one is only logged.
        throw *failure;
    }

    std::optional<BackendError> completion;
    try {
        written.e_tag = co_await upload->complete();
        written.size = total;
        written.last_modified = std::chrono::system_clock::now();
        co_return written;
    } catch (const BackendError& e) {
        // Kept for the same reason as above: the abort has to be awaited outside the handler.
        completion = e;
    }
    // The completion's failure is what the caller is told; an abort that fails too is logged
    // beside it, since an incomplete upload may be left in the bucket.
    try {
        co_await upload->abort();
    } catch (const BackendError& e) {
        log::warn(kBlobStoreTarget, "put_reader: failed to abort multipart upload after its completion failed",
                  {{"key", key}, {"error", e.what()}, {"completion_error", completion->what()}});
    }
    throw map_store_error(key, *completion);
}

Task<void> BlobStore::copy(std::string from, std::string to) const {
    // The write hold is judged by the destination, since only that key is written.
    auto permit = co_await acquire_write_permits(*this, to);
    auto from_path = object_path(*this, from);
    auto to_path = object_path(*this, to);
    try {
        co_await store->copy(from_path, to_path);
    } catch (const BackendError& e) {
        // Failures are reported under the source key, including those that arose at the
        // destination.
        throw map_store_error(from, e);
    }
}

// Uses shared_from_this, so the handle must be owned by a shared_ptr; the listing then keeps it
// alive.
ObjectListing BlobStore::list_prefix(std::string prefix_) const { return ObjectListing(shared_from_this(), std::move(prefix_)); }

// ---------------------------------------------------------------------------------------------
// Reads, probes, deletes

Task<ObjectMetadata> BlobStore::head(std::string key) const {
    auto permit = co_await acquire_permit(*this);
    auto path = object_path(*this, key);
    try {
        co_return co_await store->head(path);
    } catch (const BackendError& e) {
        throw map_store_error(key, e);
    }
}

// Only NotFound means false. Other failures are rethrown, since an unreachable store must not pass
// for a missing object.
Task<bool> BlobStore::exists(std::string key) const {
    try {
        co_await head(std::move(key));
        co_return true;
    } catch (const ApiError& e) {
        if (e.kind() != ApiErrorKind::NotFound) throw;
    }
    co_return false;
}

// The place taken here moves into the returned stream, which reads its first piece under it. If
// opening fails, the place goes back as this coroutine ends.
Task<StreamedObject> BlobStore::get_stream_with_options(std::string key, ReadOptions options) const {
    auto permit = co_await acquire_permit(*this);
    auto path = object_path(*this, key);
    // S3 answers a range it cannot satisfy with the whole object; an empty or reversed range
    // would then pass for the bytes asked for.
    if (options.range && options.range->start >= options.range->end) {
        throw ApiError::storage(fmt::format("{}: invalid byte range {}..{}: the start must be below the end", key,
                                            options.range->start, options.range->end));
    }
    try {
        auto read = co_await store->get(path, options);
        co_return StreamedObject{std::move(read.metadata),
                                 box_permit_stream(key, std::move(permit), std::move(read.body), shared_from_this())};
    } catch (const BackendError& e) {
        throw map_store_error(key, e);
    }
}

std::optional<std::filesystem::path> BlobStore::local_file(std::string_view key) const {
    return store->local_file(object_path(*this, key));
}

namespace {

// Used when the store answers but the answer cannot be accepted. The NotAsRecorded fault separates
// this from a store that fails to answer.
ApiError refused_answer(std::string_view key, const std::string& why) {
    log::error(kBlobStoreTarget, "A read was refused: the store's answer is not the recorded object",
               {{"key", key}, {"error", why}});
    return ApiError::storage(fmt::format("{}: {}", key, why)).with_storage_fault(StorageFault::NotAsRecorded);
}

}  // namespace

// Reads a whole object for which no record is at hand, so `limit` is the only bound on its size.
// One place is held until the last byte has been read.
Task<std::string> BlobStore::get_bytes_unchecked(std::string key, std::uint64_t limit) const {
    auto permit = co_await acquire_permit(*this);
    auto path = object_path(*this, key);
    try {
        ReadOptions whole;
        whole.read_whole = true;
        auto read = co_await store->get(path, whole);
        // Comes before reserve(), so an oversized announcement does not decide how much memory is
        // set aside.
        if (read.metadata.size > limit) {
            throw refused_answer(key, fmt::format("the store's answer is {} bytes long, more than the {} allowed",
                                                  read.metadata.size, limit));
        }
        std::string out;
        out.reserve(static_cast<std::size_t>(read.metadata.size));
        while (auto chunk = co_await read.body->next()) {
            // The length the store announced is its word too: what it sends is bounded as well.
            if (chunk->size() > limit - out.size()) {
                throw refused_answer(key, fmt::format("the store's answer is longer than the {} bytes allowed", limit));
            }
            out += *chunk;
        }
        co_return out;
    } catch (const BackendError& e) {
        throw map_store_error(key, e);
    }
}

Task<std::string> BlobStore::get_bytes(const StoredRecord& record) const {
    auto permit = co_await acquire_permit(*this);
    auto path = object_path(*this, record.key);
    try {
        ReadOptions whole;
        whole.read_whole = true;
        auto read = co_await store->get(path, whole);
        // The answer's metadata is compared with the record before any of the body is read, so a
        // mismatch costs no download.
        if (auto why = answer_differs(record, read.metadata, !is_local)) throw refused_answer(record.key, *why);
        auto body = recorded_source(std::move(read.body), record, true);
        std::string out;
        out.reserve(static_cast<std::size_t>(record.size));
        while (auto chunk = co_await body->next()) out += *chunk;
        co_return out;
    } catch (const BackendError& e) {
        throw map_store_error(record.key, e);
    }
}

// Makes the same comparison as get_bytes but hands the body on unread, wrapped by recorded_source;
// the place travels with the stream.
Task<StreamedObject> BlobStore::get_stream(const StoredRecord& record) const {
    auto permit = co_await acquire_permit(*this);
    auto path = object_path(*this, record.key);
    try {
        auto read = co_await store->get(path, ReadOptions{});
        if (auto why = answer_differs(record, read.metadata, !is_local)) throw refused_answer(record.key, *why);
        auto body = recorded_source(std::move(read.body), record, true);
        co_return StreamedObject{std::move(read.metadata),
                                 box_permit_stream(record.key, std::move(permit), std::move(body), shared_from_this())};
    } catch (const BackendError& e) {
        throw map_store_error(record.key, e);
    }
}

Task<StreamedObject> BlobStore::get_range(const StoredRecord& record, std::uint64_t start, std::uint64_t end) const {
    // `end` is exclusive, so it may equal the size: of 100 recorded bytes, 50..100 is accepted and
    // 50..101 refused before any request. Empty and reversed ranges are refused by
    // get_stream_with_options.
    if (end > record.size) {
        throw ApiError::storage(fmt::format("{}: byte range {}..{} lies past the recorded {} bytes", record.key, start, end,
                                            record.size));
    }
    auto object = co_await get_stream_with_options(record.key, ReadOptions{ByteRange{start, end}});
    // The answer states the whole object's length and tag; the range's own bytes are bounded
    // by its length.
    if (auto why = answer_differs(record, object.metadata, !is_local)) {
        // Closes the body and gives the place back before the mismatch is logged and thrown.
        object.stream.reset();
        throw refused_answer(record.key, *why);
    }
    co_return object;
}

// This and the other Unrecorded functions return the handle's task without awaiting it, so `store`
// must outlive that task and not merely this call.
Task<ObjectMetadata> Unrecorded::put_bytes(const BlobStore& store, std::string key, std::string payload,
                                           std::optional<std::string> content_type) {
    return store.put_bytes(std::move(key), std::move(payload), std::move(content_type));
}

Task<ObjectMetadata> Unrecorded::put_reader(const BlobStore& store, std::string key, std::shared_ptr<FileReader> file,
                                            std::optional<std::string> content_type) {
    return store.put_reader(std::move(key), std::move(file), std::move(content_type));
}

Task<StreamedObject> Unrecorded::get_stream(const BlobStore& store, std::string key) {
    return store.get_stream_with_options(std::move(key), {});
}

Task<StreamedObject> Unrecorded::get_range(const BlobStore& store, std::string key, std::uint64_t start, std::uint64_t end) {
    return store.get_stream_with_options(std::move(key), ReadOptions{ByteRange{start, end}});
}

Task<std::string> Unrecorded::get_bytes(const BlobStore& store, std::string key, std::uint64_t limit) {
    return store.get_bytes_unchecked(std::move(key), limit);
}

Task<void> BlobStore::delete_object(std::string key) const {
    auto permit = co_await acquire_write_permits(*this, key);
    auto path = object_path(*this, key);
    try {
        co_await store->remove(path);
    } catch (const BackendError& e) {
        throw map_store_error(key, e);
    }
}

// An object that is already gone counts as deleted; other failures, a held write among them, still
// reach the caller.
Task<void> BlobStore::delete_if_exists(std::string key) const {
    try {
        co_await delete_object(std::move(key));
    } catch (const ApiError& e) {
        if (e.kind() != ApiErrorKind::NotFound) throw;
    }
}

// Deletes in batches and returns how many objects the store reported as deleted. Failures of
// listing or of single objects are logged and passed over, so a normal return does not prove that
// the prefix is empty. One pair of places covers the whole run.
Task<std::uint64_t> BlobStore::delete_prefix(std::string prefix_) const {
    // S3 accepts at most 1000 keys in one bulk delete. 2500 objects make calls with 1000, 1000 and
    // 500 paths.
    constexpr std::size_t kBatch = 1000;
    // A prefix is never a claim key: the whole deletion is held back.
    auto permit = co_await acquire_write_permits(*this, {});
    auto path = object_path(*this, prefix_);
    refuse_local_root(*this, prefix_, path);
    auto listing = store->list(path);
    std::uint64_t count = 0;
    std::uint64_t foreign = 0;
    auto report = [&](const BackendError& e) {
        // An object that vanished in the meantime is not worth a warning; it is not added to the
        // count either.
        if (e.not_found()) return;
        log::warn(kBlobStoreTarget, "delete_prefix: failed to delete object", {{"prefix", prefix_}, {"error", e.what()}});
    };
    bool done = false;
    while (!done) {
        std::vector<std::string> batch;
        while (batch.size() < kBatch) {
            std::optional<ObjectMetadata> item;
            try {
                item = co_await listing->next();
            } catch (const BackendError& e) {
                report(e);
                continue;
            }
            if (!item) {
                done = true;
                break;
            }
            // Deleting what a store that ignores the prefix lists would delete other objects.
            if (!listed_under(path, item->location)) {
                if (foreign++ == 0) {
                    log::warn(kBlobStoreTarget, "delete_prefix: the store listed a key outside the prefix; not deleting it",
                              {{"prefix", prefix_}, {"key", item->location}});
                }
                continue;
            }
            batch.push_back(std::move(item->location));
        }
        // When the number of objects is an exact multiple of 1000, the last round finds nothing,
        // and no empty bulk request is sent.
        if (batch.empty()) break;
        auto results = co_await store->remove_many(std::move(batch));
        for (const auto& r : results) {
            // An entry without a value means success.
            if (!r) {
                ++count;
            } else {
                report(*r);
            }
        }
    }
    co_return count;
}

// nullopt says that the backend cannot tell, while an empty vector says that it found none. The
// limit applies before uploads outside the prefix are dropped, so fewer may come back than the
// store listed.
Task<std::optional<std::vector<IncompleteUpload>>> BlobStore::list_incomplete_uploads(std::string prefix_,
                                                                                      std::size_t limit) const {
    auto permit = co_await acquire_permit(*this);
    auto path = object_path(*this, prefix_);
    refuse_local_root(*this, prefix_, path);
    std::optional<std::vector<IncompleteUpload>> listed;
    try {
        listed = co_await store->list_uploads(path, limit);
    } catch (const BackendError& e) {
        throw map_store_error(prefix_, e);
    }
    if (!listed) co_return listed;
    std::vector<IncompleteUpload> ours;
    for (auto& upload : *listed) {
        if (!listed_under(path, upload.location)) {
            log::warn(kBlobStoreTarget, "The store listed an upload outside the prefix asked for; ignoring it",
                      {{"prefix", prefix_}, {"key", upload.location}});
            continue;
        }
        upload.location = keys_from_listing(*this, upload.location);
        ours.push_back(std::move(upload));
    }
    co_return ours;
}

Task<void> BlobStore::abort_upload(std::string key, std::string upload_id) const {
    // Removing parts changes the store, so this takes write places and respects a hold, unlike the
    // listing of uploads.
    auto permit = co_await acquire_write_permits(*this, key);
    auto path = object_path(*this, key);
    try {
        co_await store->abort_upload(path, std::move(upload_id));
    } catch (const BackendError& e) {
        throw map_store_error(key, e);
    }
}

// Takes no place, so a store busy with other work does not make the probe wait. Failures become an
// outcome with the fault and text of the error instead of being thrown.
Task<ProbeOutcome> BlobStore::probe(std::string key) const {
    ProbeOutcome outcome;
    const auto held = writes_held();
    try {
        auto path = object_path(*this, key);
        // A store that answers reads but refuses writes cannot take an upload, a cover or a
        // write-back, so the probe writes; and removes again what it wrote.
        co_await probe_store->put(path, std::string("folioark health probe\n"), put_attributes(*this, "text/plain"));
        try {
            co_await probe_store->remove(path);
        } catch (const BackendError& e) {
            // The probe object may already be gone, for instance when another probe of the same
            // key removed it; that still shows a working store.
            if (!e.not_found()) throw;
        }
    } catch (const BackendError& e) {
        // The specific handlers stand before std::exception, which would otherwise catch a
        // BackendError and lose its fault and its full-disk mark.
        outcome = ProbeOutcome{false, e.fault(), e.what(), e.no_space()};
    } catch (const ApiError& e) {
        outcome = ProbeOutcome{false, e.storage_fault(), e.text(), e.is_no_space()};
    } catch (const std::exception& e) {
        outcome = ProbeOutcome{false, StorageFault::Unknown, e.what()};
    }
    // A store that answers is still no usable store while this process may not write to it:
    // the health answers say so (a store that fails says how, as for any other).
    if (held && outcome.healthy) outcome = ProbeOutcome{false, StorageFault::Unknown, *held, false, true};
    co_return outcome;
}

void BlobStore::hold_writes(std::string why, std::string claim_keys, std::optional<ApiError> cause) const {
    std::lock_guard lock(hold_->mutex);
    // Compared before `why` is moved away. Holding again for the same reason replaces the claim
    // keys and the cause but does not count as a change.
    if (hold_->why != why) ++hold_->changes;
    hold_->why = std::move(why);
    hold_->claim_keys = std::move(claim_keys);
    hold_->cause = std::move(cause);
}

// Answers the error a write of `key` must fail with, or nullopt if it may go on. With claim keys
// "claims/", "claims/a" passes and "covers/1.jpg" is refused; an empty key, as delete_prefix
// passes, is refused during any hold.
std::optional<ApiError> BlobStore::held_write_failure(std::string_view key) const {
    std::lock_guard lock(hold_->mutex);
    if (!hold_->why || (!key.empty() && key.starts_with(hold_->claim_keys))) return std::nullopt;
    if (hold_->cause) return *hold_->cause;
    return ApiError::storage(*hold_->why).with_storage_fault(StorageFault::Unclaimed);
}

void BlobStore::release_writes() const {
    std::lock_guard lock(hold_->mutex);
    // Releasing when nothing is held leaves the counter alone, so a cached probe stays valid.
    if (hold_->why) ++hold_->changes;
    hold_->why.reset();
    hold_->cause.reset();
}

// Callers compare this number with an earlier one to learn whether the hold changed in between.
std::uint64_t BlobStore::hold_changes() const {
    std::lock_guard lock(hold_->mutex);
    return hold_->changes;
}

std::optional<std::string> BlobStore::writes_held() const {
    std::lock_guard lock(hold_->mutex);
    return hold_->why;
}

Task<std::optional<ObjectMetadata>> BlobStore::put_bytes_if_absent(std::string key, std::string payload,
                                                                   std::optional<std::string> content_type) const {
    auto permit = co_await acquire_write_permits(*this, key);
    auto path = object_path(*this, key);
    auto size = payload.size();
    try {
        auto meta = co_await store->put_if_absent(path, std::move(payload), put_attributes(*this, std::move(content_type)));
        // Nothing was written, so there is no metadata to fill in; the caller sees nullopt.
        if (!meta) co_return std::nullopt;
        meta->location = path;
        meta->size = size;
        meta->last_modified = std::chrono::system_clock::now();
        co_return meta;
    } catch (const BackendError& e) {
        throw map_store_error(key, e);
    }
}

Task<std::optional<ObjectMetadata>> Unrecorded::put_bytes_if_absent(const BlobStore& store, std::string key,
                                                                    std::string payload,
                                                                    std::optional<std::string> content_type) {
    return store.put_bytes_if_absent(std::move(key), std::move(payload), std::move(content_type));
}

// Only signs a link, so it takes no place and does not look whether the object exists. A store
// without a signer, such as the local one, answers nullopt, and the caller must then deliver the
// bytes another way.
Task<std::optional<std::string>> BlobStore::presigned_get_url(std::string key, std::chrono::seconds expires) const {
    if (!signer) co_return std::nullopt;
    auto path = object_path(*this, key);
    try {
        co_return signer->presign_get(path, static_cast<long>(expires.count()));
    } catch (const BackendError& e) {
        throw map_store_error(key, e);
    }
}

}  // namespace folioark::core::blob
