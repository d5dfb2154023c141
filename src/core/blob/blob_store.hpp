#pragma once
// The object store handle: every stored object (payloads, covers, sidecars, intake files,
// photos, fonts, icons) is read and written through it, on a local directory or an
// S3-compatible bucket. Each object operation holds a place of the store's operations (the
// "store-operations" row of the places table), each write one of its writes ("store-writes")
// as well, both in the share of the caller the handle acts for; open streams and listings keep
// theirs while they read the store. Copies of the handle share the backend and the places.
//
// Errors are core::ApiError: NotFound ("Object not found", naming no key) for an absent object,
// Storage for everything else. Callers tell the two apart by the kind alone.

#include "core/blob/backend.hpp"
#include "core/blob/stored_record.hpp"
#include "core/error/api_error.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/caller.hpp"
#include "platform/runtime/shared_places.hpp"

#include <filesystem>
#include <functional>
#include <optional>

namespace folioark::core::blob {

class S3Client;

// The storage settings the store is built from, with the two directories the configuration
// resolves (the local root and the cache root) already worked out.
struct StoreSettings {
    std::string backend = "local";
    std::string region = "us-east-1";
    std::string prefix;
    std::optional<std::string> endpoint;
    std::optional<std::string> bucket;
    std::optional<std::string> key;     // secret: never logged
    std::optional<std::string> secret;  // secret: never logged
    std::filesystem::path local_root;
    std::filesystem::path cache_dir;
    std::uint64_t max_concurrency = 32;
    // Tests shorten the back-off; the defaults are the production policy.
    std::chrono::milliseconds retry_initial_backoff{200};
    int retry_max = 6;
    // Limits on each request to an S3-compatible store (zero turns one off) and on a whole
    // operation with its retries.
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds first_byte_timeout{30000};
    std::chrono::milliseconds idle_timeout{30000};
    std::chrono::milliseconds operation_timeout{180000};
    // The least a GET's body must bring, in bytes a second, while the store is the slow side;
    // zero turns it off.
    std::uint64_t min_body_rate = 1024;
    // The longest wait for a permit; past it the operation fails as Busy (zero: no limit).
    std::chrono::milliseconds permit_timeout{60000};
    // The whole health probe: its write and its removal, each one attempt.
    std::chrono::milliseconds probe_timeout{5000};
    // Tests lower the page bound of one listing.
    std::uint64_t max_list_pages = kMaxListPages;
};

// The health probe's verdict: healthy, or the kind of fault and its text (for the log).
struct ProbeOutcome {
    bool healthy = true;
    StorageFault fault = StorageFault::Unknown;
    std::string error;
    // The write failed for want of space (the disk or the quota under a local store).
    bool full = false;
    // The store answered, but this process may not write to it until its claim is confirmed.
    bool unclaimed = false;
};

// Names of SPACES_ENDPOINT, SPACES_BUCKET, SPACES_KEY, SPACES_SECRET whose settings are unset
// or blank, in that order.
std::vector<std::string> missing_s3_settings(const StoreSettings& settings);

class BlobStore;

// Bytes of an object as they arrive. An error met while reading is thrown from next() as an
// ApiError whose message begins with the key. The place it is opened with goes back once the
// first piece is read; each later piece takes one of the store's operations again, in its
// caller's share, only while the store is read, so a stream whose reader stalls (a client that
// stops reading a download) holds none. A piece of a stream under way waits for its turn (within
// the store's permit time limit), never refused: a refusal would cut an answer short. Dropping
// the stream gives a held place back.
class ObjectByteStream {
public:
    ObjectByteStream() = default;
    // `store`: the handle the pieces take their places from (none: the first place is the only one).
    ObjectByteStream(std::string key, runtime::SharedPlace permit, std::unique_ptr<ByteSource> source,
                     std::shared_ptr<const BlobStore> store = nullptr);
    ObjectByteStream(ObjectByteStream&&) noexcept = default;
    ObjectByteStream& operator=(ObjectByteStream&&) noexcept = default;

    Task<std::optional<std::string>> next();
    // Gives the place back and drops the backend stream now.
    void reset();

private:
    std::string key_;
    runtime::SharedPlace permit_;
    std::unique_ptr<ByteSource> source_;
    std::shared_ptr<const BlobStore> store_;
};

struct StreamedObject {
    ObjectMetadata metadata;
    ObjectByteStream stream;
};

// A lazy listing: nothing happens until the first next(), which takes the permit. An item
// that failed is thrown as ApiError; asking again goes on with the items after it. The
// permit goes back when the listing ends or the object is dropped. Only keys under the prefix
// asked for come out: a store that ignores the prefix (and answers with other keys, or keys
// outside the configured store prefix) has those keys dropped with a warning, so no consumer
// ever acts on an object it did not ask about.
class ObjectListing {
public:
    ObjectListing(std::shared_ptr<const BlobStore> store, std::string prefix);
    ObjectListing(ObjectListing&&) noexcept = default;
    ObjectListing& operator=(ObjectListing&&) noexcept = default;
    ~ObjectListing();

    Task<std::optional<ObjectMetadata>> next();

private:
    std::shared_ptr<const BlobStore> store_;
    std::string prefix_;
    std::string path_;
    bool started_ = false;
    bool ended_ = false;
    std::uint64_t foreign_ = 0;
    runtime::SharedPlace permit_;
    std::unique_ptr<ListSource> source_;
};

// A local file read from its current position, for multipart uploads. read() blocks (it runs
// on the blocking pool) and throws std::system_error on failure; 0 means the end.
class FileReader {
public:
    virtual ~FileReader() = default;
    virtual std::size_t read(char* buffer, std::size_t size) = 0;
};

// Reads an open descriptor (not owned) from its current position.
class FdReader : public FileReader {
public:
    explicit FdReader(int fd) : fd_(fd) {}
    std::size_t read(char* buffer, std::size_t size) override;

private:
    int fd_;
};

// Whom a handle's operations are for, and how they wait: a request's take past its caller's
// share of the queue (or into a full queue) is refused, 429 with the row's caller text
// (ApiError TooManyRequests) or 503 with its busy text (ApiError Busy), before anything is sent
// to the store; a task's, and the server's own work's, waits in turn whatever the queue holds.
struct StoreCaller {
    runtime::CallerKey key = runtime::CallerKey::server();
    bool request = false;
};

// Every operation holds a place of `operations` (STORAGE_MAX_CONCURRENCY of them) while it talks
// to the store. Writes (puts, copies, deletes) hold one of `writes` too, taken first, which has
// half as many: writes that the store leaves hanging can never take every operation from the
// reads (downloads, covers) of other users. Both count the caller the handle acts for (the
// signed-in user of a request, for_request; of a task, for_task; the server's own work on the
// handle open_store gives): one user's uploads hold at most that user's share, and another
// user's store work is served in turn. A wait for a place is bounded by `permit_timeout`; past
// it the operation fails as Busy ("no store permit came within N ms").
class BlobStore : public std::enable_shared_from_this<BlobStore> {
public:
    BlobStore(std::string prefix, std::filesystem::path cache_dir, std::shared_ptr<ObjectBackend> store,
              std::size_t permits, std::shared_ptr<S3Client> signer, bool is_local,
              std::shared_ptr<ObjectBackend> probe_store = nullptr,
              std::chrono::milliseconds permit_timeout = std::chrono::milliseconds(60000),
              std::chrono::milliseconds operation_timeout = std::chrono::milliseconds(180000));

    const std::string prefix;
    const std::filesystem::path cache_dir;
    const std::shared_ptr<ObjectBackend> store;
    // The "store-operations" and "store-writes" rows, sized from the permits.
    const std::shared_ptr<runtime::SharedPlaces> operations;
    const std::shared_ptr<runtime::SharedPlaces> writes;
    const std::shared_ptr<S3Client> signer;
    const bool is_local;
    // The backend the health probe goes through: for a bucket, a client of its own with one
    // attempt per request and the probe's time limit, so that the probe answers in time
    // whatever the store and the other operations do. It takes no permit.
    const std::shared_ptr<ObjectBackend> probe_store;
    const std::chrono::milliseconds permit_timeout;
    // The limit on one operation with its retries (zero: none); a DeletionRound spends no more
    // than this on all of its removals together.
    const std::chrono::milliseconds operation_timeout;

    // The same store acting for a request of `caller` (the signed-in user, else its network):
    // its operations count in the caller's shares and are refused past its share of the queue.
    // A copy of the handle: the backend, the places and the hold on writes are shared.
    std::shared_ptr<BlobStore> for_request(runtime::CallerKey caller) const;
    // The same for work of `caller` that no client waits for (a task, the rest of a request's
    // work after its answer): it waits in turn.
    std::shared_ptr<BlobStore> for_task(runtime::CallerKey caller) const;
    const StoreCaller& caller() const { return caller_; }

    // Writes go through put_bytes_verified and put_reader_verified (stored_check.hpp), which
    // give the record the caller keeps with its rows.
    Task<void> copy(std::string from, std::string to) const;
    ObjectListing list_prefix(std::string prefix) const;

    // Reads of content take the object's record and are held to it: an answer of another size
    // or another entity tag is refused before a byte of it is used (ApiError Storage, fault
    // NotAsRecorded), a body longer than the record fails at the first byte past it, and one that
    // ends short, or whose SHA-256 is not the record's, fails at its end instead of ending.
    // get_bytes checks the SHA-256 before it returns; a whole stream checks it at its end; a
    // range checks the object's length and tag and passes no byte outside the range.
    Task<std::string> get_bytes(const StoredRecord& record) const;
    Task<StreamedObject> get_stream(const StoredRecord& record) const;
    Task<StreamedObject> get_range(const StoredRecord& record, std::uint64_t start, std::uint64_t end) const;

    // Probes and deletes.
    Task<ObjectMetadata> head(std::string key) const;
    Task<bool> exists(std::string key) const;
    Task<void> delete_object(std::string key) const;
    Task<void> delete_if_exists(std::string key) const;
    Task<std::uint64_t> delete_prefix(std::string prefix) const;
    // The incomplete multipart uploads under `prefix`, keys as for listings (outside keys
    // dropped), at most `limit`; nullopt when the store keeps none or does not list them.
    Task<std::optional<std::vector<IncompleteUpload>>> list_incomplete_uploads(std::string prefix, std::size_t limit) const;
    // Aborts an incomplete upload of `key`: its parts are removed from the store.
    Task<void> abort_upload(std::string key, std::string upload_id) const;

    // The file holding the object of `key` when the backend keeps objects as files, so that
    // its bytes can be sent without passing through the process; nullopt otherwise. Whether
    // the object exists is not checked. ApiError Storage for an invalid key.
    std::optional<std::filesystem::path> local_file(std::string_view key) const;

    // The longest last segment of a key the store can hold, in bytes: a local store keeps an
    // object as a file, whose name the file system bounds at 255 bytes; a bucket bounds only
    // the whole key (1024 bytes).
    std::size_t max_name_bytes() const { return is_local ? 255 : 1024; }

    // Writes a small object under `key` and removes it again: healthy when both succeed (a
    // removal answered "not found" counts as done). Never throws; bounded by the probe's
    // time limit.
    Task<ProbeOutcome> probe(std::string key) const;

    // A GET URL valid for `expires`, or nullopt when the backend cannot sign (local).
    Task<std::optional<std::string>> presigned_get_url(std::string key, std::chrono::seconds expires) const;

    // Writes held back until the store is known to be this catalogue's. While held, every
    // write, copy, delete and abort fails at once (ApiError Storage, fault Unclaimed, with `why`)
    // and a probe that passes reports the store unhealthy (`unclaimed`, with `why`; the probe's
    // own object, written and removed, is the one write it makes), except the writes of keys under
    // `claim_keys` (the claim's own, which confirm it). A handle nobody holds is open.
    // `cause`, when the claim could not be confirmed for a failure of the store (full, down),
    // is what a held write fails with instead (so a full store still answers as full).
    void hold_writes(std::string why, std::string claim_keys, std::optional<ApiError> cause = std::nullopt) const;
    void release_writes() const;
    // Why writes are held, or nothing when they are not.
    std::optional<std::string> writes_held() const;
    // How many times the hold has changed (held, released, or held for another reason): a
    // probe outcome from before a change no longer says what the store is to this process.
    std::uint64_t hold_changes() const;
    // The failure a held write of `key` meets, or nothing when it may go ahead.
    std::optional<ApiError> held_write_failure(std::string_view key) const;

private:
    // The store's word alone: what a write answered (the bytes sent, and the entity tag the
    // store gave them), and what a read brings. Only Unrecorded reaches them.
    Task<ObjectMetadata> put_bytes(std::string key, std::string payload, std::optional<std::string> content_type = {}) const;
    Task<ObjectMetadata> put_reader(std::string key, std::shared_ptr<FileReader> file,
                                    std::optional<std::string> content_type = {}) const;
    Task<StreamedObject> get_stream_with_options(std::string key, ReadOptions options) const;
    Task<std::string> get_bytes_unchecked(std::string key, std::uint64_t limit) const;
    Task<std::optional<ObjectMetadata>> put_bytes_if_absent(std::string key, std::string payload,
                                                            std::optional<std::string> content_type) const;

    struct WriteHold;
    std::shared_ptr<WriteHold> hold_;
    StoreCaller caller_;

    friend struct Unrecorded;
};

// The raw view of the store, for what has no record to hold a read to: the scan hashing what it
// finds, the intake listing, the adoption of an object an older version wrote (checked against
// a source before it is recorded), the verified writes (stored_check.hpp) and test fixtures.
// Nothing read here is served or cached as it stands.
struct Unrecorded {
    static Task<ObjectMetadata> put_bytes(const BlobStore& store, std::string key, std::string payload,
                                          std::optional<std::string> content_type = {});
    static Task<ObjectMetadata> put_reader(const BlobStore& store, std::string key, std::shared_ptr<FileReader> file,
                                           std::optional<std::string> content_type = {});
    static Task<StreamedObject> get_stream(const BlobStore& store, std::string key);
    static Task<StreamedObject> get_range(const BlobStore& store, std::string key, std::uint64_t start, std::uint64_t end);
    // At most `limit` bytes: a longer object fails (Storage, fault Failed) at the first byte past it.
    static Task<std::string> get_bytes(const BlobStore& store, std::string key, std::uint64_t limit);
    // A put that takes effect only where `key` holds nothing, on a store that offers the
    // condition (nullopt: something was there); elsewhere a plain put.
    static Task<std::optional<ObjectMetadata>> put_bytes_if_absent(const BlobStore& store, std::string key,
                                                                   std::string payload,
                                                                   std::optional<std::string> content_type = {});
};

using BlobStoreHandle = std::shared_ptr<BlobStore>;

// Refuses settings no store can be opened with (an unknown backend, a bucket without its
// address, name or keys, an address or prefix that does not read, more permits than can be
// held, a local root that is a file) with the ApiError Storage open_store gives, making
// nothing: a start checks them before it makes its data directory.
void check_store_settings(const StoreSettings& settings);
BlobStoreHandle open_store(const StoreSettings& settings);
BlobStoreHandle open_local_store(const std::filesystem::path& root, const std::filesystem::path& cache_dir,
                                 const StoreSettings& settings);
BlobStoreHandle open_spaces_store(const StoreSettings& settings, const std::filesystem::path& cache_dir);

// A read's place in the store's operations, in the caller's share; ApiError Storage (Busy) when
// none comes within the permit time limit, TooManyRequests or Busy when a request is refused.
Task<runtime::SharedPlace> acquire_permit(const BlobStore& store);
// A write's places: its place in the writes, then the operation every operation holds.
struct WritePermits {
    runtime::SharedPlace share;
    runtime::SharedPlace permit;
};
// Refused at once while the store holds writes back (hold_writes), unless `key` is a claim key.
Task<WritePermits> acquire_write_permits(const BlobStore& store, std::string_view key);
// The store path of a key (prefix applied), or ApiError Storage "Invalid object key '{}': {}".
std::string object_path(const BlobStore& store, std::string_view key);
ApiError map_store_error(std::string_view key, const BackendError& error);
ObjectByteStream box_permit_stream(std::string key, runtime::SharedPlace permit, std::unique_ptr<ByteSource> source,
                                   std::shared_ptr<const BlobStore> store = nullptr);
// Whether an error is a refusal of a store operation for its caller's share or a full queue
// (not a fault of the store).
bool is_store_refusal(const ApiError& error);
// The content type to send with a put: only for the S3-compatible backend.
std::optional<std::string> put_attributes(const BlobStore& store, std::optional<std::string> content_type);
// The key of a listed store path: the handle's prefix and "/" removed.
std::string keys_from_listing(const BlobStore& store, const std::string& location);
// Whether a listed store path lies under the store path `path` that was listed (every path
// does when `path` is empty, the whole bucket).
bool listed_under(std::string_view path, std::string_view location);

}  // namespace folioark::core::blob
