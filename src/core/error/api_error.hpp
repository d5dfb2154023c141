#pragma once

#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace folioark::core {

// The error of the database layer. Callers only need two things of it: whether a query that
// expected one row found none (answered 404 by the API), and a human-readable description.
class DatabaseError : public std::runtime_error {
 public:
  // `sqlite_code` is SQLite's result code as it reported it, extended where it gave one.
  explicit DatabaseError(std::string description, int sqlite_code = 0, int system_errno = 0)
      : std::runtime_error(std::move(description)),
        sqlite_code_(sqlite_code & 0xff),
        extended_code_(sqlite_code),
        system_errno_(system_errno) {}

  static DatabaseError row_not_found() {
    DatabaseError e("no rows returned by a query that expected to return at least one row");
    e.row_not_found_ = true;
    return e;
  }

  // A read stopped at its time limit, or refused because it could not start before it: the
  // server is busy, not broken, so the API answers 503 with the text.
  static DatabaseError time_limit(std::string text) {
    DatabaseError e(std::move(text));
    e.time_limit_ = true;
    return e;
  }

  bool is_row_not_found() const noexcept { return row_not_found_; }
  bool is_time_limit() const noexcept { return time_limit_; }
  // The primary SQLite result code when the failure came from SQLite, else 0.
  int sqlite_code() const noexcept { return sqlite_code_; }
  // The extended result code (SQLITE_IOERR_WRITE is 778), the primary one where SQLite gave
  // no other, else 0.
  int extended_code() const noexcept { return extended_code_; }
  // The system error behind an I/O failure, when SQLite reported one, else 0.
  int system_errno() const noexcept { return system_errno_; }
  // SQLite refused to write because the file (or its directory) cannot be written, or the disk
  // under it takes no writes: an administrator's matter, not a server fault, so the API says so
  // instead of answering 500.
  bool is_read_only() const noexcept {
    // SQLITE_READONLY; or SQLITE_CANTOPEN for a journal its directory will not let be made.
    return sqlite_code_ == 8 || is_read_only_disk() ||
           (sqlite_code_ == 14 && (system_errno_ == EACCES || system_errno_ == EPERM));
  }
  // The file system under the catalogue refuses writes while the file's mode allows them: the
  // kernel remounted it read-only after a disk error (or it was mounted so), and SQLite's write,
  // sync, truncation or removal of its file, journal or index met EROFS. Other I/O errors (a
  // failing disk's EIO among them) are no such refusal: they stay server faults.
  bool is_read_only_disk() const noexcept {
    if (system_errno_ != EROFS) return false;
    switch (extended_code_) {
      case 778:   // SQLITE_IOERR_WRITE
      case 1034:  // SQLITE_IOERR_FSYNC
      case 1290:  // SQLITE_IOERR_DIR_FSYNC
      case 1546:  // SQLITE_IOERR_TRUNCATE
      case 2570:  // SQLITE_IOERR_DELETE
      case 4618:  // SQLITE_IOERR_SHMOPEN
      case 4874:  // SQLITE_IOERR_SHMSIZE
      case 14:    // SQLITE_CANTOPEN: a journal or index the disk will not let be made
        return true;
      default:
        return false;
    }
  }
  // SQLite found the file damaged (SQLITE_CORRUPT) or not a database at all (SQLITE_NOTADB):
  // no retry mends it, and health reports the catalogue down until it is repaired.
  bool is_corrupt() const noexcept { return sqlite_code_ == 11 || sqlite_code_ == 26; }
  // The file system under the catalogue (or its quota) is full: SQLITE_FULL, or an I/O error
  // whose system error says so. Like a full book store, answered 507.
  bool is_full() const noexcept {
    return sqlite_code_ == 13 || system_errno_ == ENOSPC || system_errno_ == EDQUOT;  // SQLITE_FULL
  }
  // A UNIQUE constraint refused the write: the caller asked for a name or key already taken,
  // which the API answers as a conflict rather than a server failure.
  bool is_unique_violation() const noexcept {
    return std::string_view(what()).find("UNIQUE constraint failed") != std::string_view::npos;
  }
  // A FOREIGN KEY constraint refused the write: the row it refers to (a book, a library) is
  // not there, or was deleted while the request was on its way.
  bool is_foreign_key_violation() const noexcept {
    return std::string_view(what()).find("FOREIGN KEY constraint failed") != std::string_view::npos;
  }

 private:
  bool row_not_found_ = false;
  bool time_limit_ = false;
  int sqlite_code_ = 0;
  int extended_code_ = 0;
  int system_errno_ = 0;
};

enum class ApiErrorKind {
  Config,
  Database,
  Io,
  Unauthorized,
  Forbidden,
  NotFound,
  Conflict,
  BadRequest,
  PayloadTooLarge,
  TooManyRequests,
  // The request is understood but its subject cannot be worked on (a book file without a
  // readable cover): 422 with the text.
  Unprocessable,
  // An outside site the request depends on failed or answered nonsense: 502 with the text.
  BadGateway,
  // A place the request needs is full (the server is busy, not the caller at fault): 503 with
  // the text and a Retry-After.
  Busy,
  Storage,
  Internal,
};

std::string_view to_string(ApiErrorKind kind) noexcept;

// What kind of failure of the object store a Storage error was, so that a user can tell "try
// again later" from "the bucket refuses" without being shown keys or the store's own text.
enum class StorageFault {
  Unknown,
  // The store asked us to slow down (503 SlowDown, 429, Throttling).
  Throttled,
  // It could not be reached: no connection, or the connection broke.
  Unreachable,
  // It stopped answering within the time limits.
  TimedOut,
  // It refuses the request: access denied, or a write it does not allow.
  Refused,
  // It answered with a failure of its own (5xx).
  Failed,
  // Too many store requests of this server were already waiting.
  Busy,
  // The store refuses requests signed with this machine's clock (RequestTimeTooSkewed).
  ClockSkew,
  // The configured bucket does not exist (NoSuchBucket).
  NoBucket,
  // The store does not know the key or its signature does not match the secret.
  Credentials,
  // The object is larger than the store accepts (EntityTooLarge).
  TooLarge,
  // The bytes did not arrive as sent: the store's check of their digest failed (BadDigest).
  Corrupted,
  // The check after a write found another object, or none, where the write was acknowledged.
  Mismatch,
  // The store refuses the request as malformed (a 4xx that is none of the above).
  Rejected,
  // A local store's directory is on a read-only mount (EROFS).
  ReadOnly,
  // A local store's directory or file is not accessible to the server (EACCES, EPERM).
  NoPermission,
  // The store holds under the key another object than the catalogue records (another size,
  // tag or content): changed outside the server, or a catalogue restored from a backup.
  NotAsRecorded,
  // This server has not confirmed yet that the store is its catalogue's, and writes nothing
  // into it until it has.
  Unclaimed,
};

// The short word a health answer names the fault with: "refused", "unreachable", "slow" or
// "failing".
std::string_view storage_fault_word(StorageFault fault) noexcept;
// The sentence a client is told after "Storage backend error".
std::string_view storage_fault_advice(StorageFault fault) noexcept;

// The one error every handler and service hands back to the API. The payload text of the
// client-facing kinds (Unauthorized … BadGateway) is shown to the client unchanged; the
// others are logged and answered with a fixed message by the HTTP layer.
class ApiError : public std::exception {
 public:
  ApiError(ApiErrorKind kind, std::string payload);
  ApiError(const DatabaseError& error);  // NOLINT: a database failure converts as is

  static ApiError config(std::string text) { return {ApiErrorKind::Config, std::move(text)}; }
  static ApiError database(const DatabaseError& error) { return ApiError(error); }
  static ApiError io(std::string text) { return {ApiErrorKind::Io, std::move(text)}; }
  static ApiError io(const std::error_code& ec) { return {ApiErrorKind::Io, ec.message()}; }
  static ApiError unauthorized(std::string text) { return {ApiErrorKind::Unauthorized, std::move(text)}; }
  static ApiError forbidden(std::string text) { return {ApiErrorKind::Forbidden, std::move(text)}; }
  static ApiError not_found(std::string text) { return {ApiErrorKind::NotFound, std::move(text)}; }
  static ApiError conflict(std::string text) { return {ApiErrorKind::Conflict, std::move(text)}; }
  static ApiError bad_request(std::string text) { return {ApiErrorKind::BadRequest, std::move(text)}; }
  static ApiError payload_too_large(std::string text) { return {ApiErrorKind::PayloadTooLarge, std::move(text)}; }
  static ApiError too_many_requests(std::string text) { return {ApiErrorKind::TooManyRequests, std::move(text)}; }
  static ApiError unprocessable(std::string text) { return {ApiErrorKind::Unprocessable, std::move(text)}; }
  static ApiError bad_gateway(std::string text) { return {ApiErrorKind::BadGateway, std::move(text)}; }
  static ApiError busy(std::string text) { return {ApiErrorKind::Busy, std::move(text)}; }
  static ApiError storage(std::string text) { return {ApiErrorKind::Storage, std::move(text)}; }
  // A Storage failure for want of space (ENOSPC, EDQUOT): answered 507, its text led by
  // no_space_text wherever it is shown.
  static ApiError no_space(std::string text);
  // A Storage failure of the server's own cache directory (its copies of stored objects, the
  // upload spool), not of the book store, from `error_number`: for want of space (ENOSPC,
  // EDQUOT) its text is led by cache_no_space_text and it is answered 507; on a read-only or
  // closed directory (EROFS, EACCES, EPERM) by cache_read_only_text.
  static ApiError cache(std::string text, int error_number);
  static ApiError internal(std::string text) { return {ApiErrorKind::Internal, std::move(text)}; }

  ApiErrorKind kind() const noexcept { return kind_; }
  // The payload's own text: the client message for the client-facing kinds, the cause for the others.
  const std::string& payload() const noexcept { return payload_; }
  // For Database: whether the cause is a query that expected a row and found none.
  bool is_row_not_found() const noexcept { return row_not_found_; }
  // For Database: whether the cause is a read stopped at its time limit.
  bool is_time_limit() const noexcept { return time_limit_; }
  // For Database: whether the database refused a write because its file is read-only, or its
  // disk takes no writes (is_read_only_disk).
  bool is_read_only() const noexcept { return read_only_; }
  bool is_read_only_disk() const noexcept { return read_only_disk_; }
  // For Storage and Database: whether the disk (or the quota) under the store, the cache or
  // the catalogue was full.
  bool is_no_space() const noexcept { return no_space_; }
  // For Database: whether SQLite found the catalogue's file damaged.
  bool is_corrupt() const noexcept { return corrupt_; }
  // For Database: SQLite's primary result code and the system error behind an I/O failure
  // (DatabaseError::sqlite_code, system_errno); 0 otherwise.
  int database_code() const noexcept { return database_code_; }
  int database_errno() const noexcept { return database_errno_; }
  // For Storage: whether it was the cache directory that failed, not the book store.
  bool is_cache() const noexcept { return cache_; }
  // For a cache failure: whether the directory refuses writes (read-only or closed to the server).
  bool is_cache_read_only() const noexcept { return cache_read_only_; }
  // For Storage: what kind of store failure it was.
  StorageFault storage_fault() const noexcept { return storage_fault_; }
  ApiError&& with_storage_fault(StorageFault fault) && {
    storage_fault_ = fault;
    return std::move(*this);
  }

  // The text form: "Not found: {payload}", "Conflict: {payload}", the payload alone for Internal.
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const noexcept { return text_; }
  // The structural form, e.g. NotFound("Library not found").
  std::string debug() const;

  // For TooManyRequests and Busy: the whole seconds after which a retry may be heard, answered as the
  // Retry-After header so a client (or the proxy before it) need not guess.
  ApiError&& with_retry_after(std::chrono::seconds wait) && {
    retry_after_ = wait;
    return std::move(*this);
  }
  std::optional<std::chrono::seconds> retry_after() const noexcept { return retry_after_; }

 private:
  ApiErrorKind kind_;
  std::string payload_;
  std::string text_;
  bool row_not_found_ = false;
  bool time_limit_ = false;
  bool read_only_ = false;
  bool read_only_disk_ = false;
  bool no_space_ = false;
  bool corrupt_ = false;
  int database_code_ = 0;
  int database_errno_ = 0;
  bool cache_ = false;
  bool cache_read_only_ = false;
  StorageFault storage_fault_ = StorageFault::Unknown;
  std::optional<std::chrono::seconds> retry_after_;
};

// What a client and the command line are told when a write fails for want of space: in the
// book store, on the catalogue's disk, in the cache directory.
inline constexpr std::string_view no_space_text = "Not enough space in the book store";
inline constexpr std::string_view catalogue_no_space_text =
    "Not enough space on the catalogue's disk: the disk under the data directory (or its quota) is full";
inline constexpr std::string_view cache_no_space_text =
    "Not enough space in the cache directory (CACHE_DIR): its disk (or its quota) is full";
// What they are told when the cache directory refuses writes.
inline constexpr std::string_view cache_read_only_text =
    "The cache directory (CACHE_DIR) cannot be written: make it writable by the user running folioark";
// What they are told for any other failure of the cache directory.
inline constexpr std::string_view cache_failure_text = "The cache directory (CACHE_DIR) failed; the server log has the cause";
// What they are told when the database refuses writes because its file is read-only.
inline constexpr std::string_view read_only_text =
    "The catalogue is read-only: its database file or directory cannot be written; make both writable by the user "
    "running folioark, then restart the server";
// What they are told when the file system under the catalogue takes no write: no mode of the
// file mends it, and the kernel's read-only file system stays so until it is checked and
// mounted again.
inline constexpr std::string_view read_only_disk_text =
    "The catalogue is read-only: the file system under the data directory takes no writes (the kernel makes it so "
    "after a disk error); stop the server, check and repair the disk, mount it again and start the server";
// What the health command says when the file system under the catalogue takes no write.
inline constexpr std::string_view catalogue_read_only_disk_text =
    "The catalogue's disk takes no writes: the file system under the data directory is read-only (the kernel makes "
    "it so after a disk error, and will not make it writable again while it is mounted); stop the server, unmount "
    "the file system, check it (e2fsck for ext4), mount it again and start the server";
// Whether an errno value means the disk or the quota is full.
bool is_no_space_errno(int error_number) noexcept;

// Runs `write`; a failure that `violated` recognises becomes `refusal`. Any other failure
// passes unchanged.
template <class Write>
decltype(auto) refuse_on_violation(Write&& write, bool (DatabaseError::*violated)() const noexcept, ApiError refusal) {
  try {
    return std::forward<Write>(write)();
  } catch (const DatabaseError& e) {
    if (!(e.*violated)()) throw;
    throw std::move(refusal);
  }
}

// Runs `write`; a UNIQUE constraint it trips becomes the Conflict `message` (409), since the
// caller chose a name already taken. Any other failure passes unchanged.
template <class Write>
decltype(auto) conflict_if_taken(Write&& write, std::string message) {
  return refuse_on_violation(std::forward<Write>(write), &DatabaseError::is_unique_violation,
                             ApiError::conflict(std::move(message)));
}

// Runs `write`; a FOREIGN KEY constraint it trips becomes the NotFound `message` (404): what
// the write refers to is gone (never there, or deleted meanwhile). Any other failure passes
// unchanged.
template <class Write>
decltype(auto) not_found_if_gone(Write&& write, std::string message) {
  return refuse_on_violation(std::forward<Write>(write), &DatabaseError::is_foreign_key_violation,
                             ApiError::not_found(std::move(message)));
}

}  // namespace folioark::core
