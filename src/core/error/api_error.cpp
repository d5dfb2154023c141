/*
 * Turns failures into the texts and flags that the rest of the program reads. An ApiError keeps
 * its kind and raw payload next to a composed text: the constructors build that text from a prefix
 * for the kind, while a full disk, a refused write or a cache failure replaces the prefix with a
 * lead sentence of its own. The flags are set in the same step as the text, so the two agree.
 * Storage faults are mapped separately, to a one-word state and a sentence of advice, both views
 * of string literals that need no allocation and never dangle.
 */
#include "core/error/api_error.hpp"

#include <fmt/format.h>

#include <cerrno>

namespace folioark::core {

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a kind is added. The return after it serves only a value outside the enumeration.
std::string_view to_string(ApiErrorKind kind) noexcept {
  switch (kind) {
    case ApiErrorKind::Config: return "Config";
    case ApiErrorKind::Database: return "Database";
    case ApiErrorKind::Io: return "Io";
    case ApiErrorKind::Unauthorized: return "Unauthorized";
    case ApiErrorKind::Forbidden: return "Forbidden";
    case ApiErrorKind::NotFound: return "NotFound";
    case ApiErrorKind::Conflict: return "Conflict";
    case ApiErrorKind::BadRequest: return "BadRequest";
    case ApiErrorKind::PayloadTooLarge: return "PayloadTooLarge";
    case ApiErrorKind::TooManyRequests: return "TooManyRequests";
    case ApiErrorKind::Unprocessable: return "Unprocessable";
    case ApiErrorKind::BadGateway: return "BadGateway";
    case ApiErrorKind::Busy: return "Busy";
    case ApiErrorKind::Storage: return "Storage";
    case ApiErrorKind::Internal: return "Internal";
  }
  return "Internal";
}

namespace {

// Busy and Internal have no prefix, so their payload is the whole text and must read as a full
// message by itself. The other prefixes end in a colon and a space because the payload is appended
// directly.
std::string_view text_prefix(ApiErrorKind kind) {
  switch (kind) {
    case ApiErrorKind::Config: return "Configuration error: ";
    case ApiErrorKind::Database: return "Database error: ";
    case ApiErrorKind::Io: return "I/O error: ";
    case ApiErrorKind::Unauthorized: return "Unauthorized: ";
    case ApiErrorKind::Forbidden: return "Forbidden: ";
    case ApiErrorKind::NotFound: return "Not found: ";
    case ApiErrorKind::Conflict: return "Conflict: ";
    case ApiErrorKind::BadRequest: return "Bad request: ";
    case ApiErrorKind::PayloadTooLarge: return "Payload too large: ";
    case ApiErrorKind::TooManyRequests: return "Too many requests: ";
    case ApiErrorKind::Unprocessable: return "Unprocessable: ";
    case ApiErrorKind::BadGateway: return "Bad gateway: ";
    case ApiErrorKind::Busy: return "";
    case ApiErrorKind::Storage: return "Storage error: ";
    case ApiErrorKind::Internal: return "";
  }
  return "";
}

// Quoted and escaped the way a debugging form shows a text.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

ApiError::ApiError(ApiErrorKind kind, std::string payload)
    : kind_(kind), payload_(std::move(payload)) {
  // Reads the member, since the parameter of nearly the same name has already been moved from.
  text_ = std::string(text_prefix(kind_)) + payload_;
}

// Copies the classification out of the database error, including SQLite's code and the system
// error, so Pool::run_job can sort a failure that arrives as an ApiError just as it sorts a
// DatabaseError.
ApiError::ApiError(const DatabaseError& error)
    : kind_(ApiErrorKind::Database),
      payload_(error.what()),
      row_not_found_(error.is_row_not_found()),
      time_limit_(error.is_time_limit()),
      read_only_(error.is_read_only()),
      read_only_disk_(error.is_read_only_disk()),
      no_space_(error.is_full()),
      corrupt_(error.is_corrupt()),
      database_code_(error.sqlite_code()),
      database_errno_(error.system_errno()) {
  // Read-only is tested before lack of space, so it decides the text if both flags are set.
  // Corruption changes only its flag, and the text keeps the ordinary database prefix. In each
  // case payload_ stays exactly what the database error said.
  if (read_only_) text_ = std::string(read_only_disk_ ? read_only_disk_text : read_only_text) + " (" + payload_ + ")";
  else if (no_space_) text_ = std::string(catalogue_no_space_text) + " (" + payload_ + ")";
  else text_ = std::string(text_prefix(kind_)) + payload_;
}

ApiError ApiError::no_space(std::string text) {
  ApiError e(ApiErrorKind::Storage, std::move(text));
  e.no_space_ = true;
  // Replaces the "Storage error: " text that the constructor has just composed; the payload is
  // untouched.
  e.text_ = std::string(no_space_text) + ": " + e.payload_;
  return e;
}

// The error number picks the lead: ENOSPC or EDQUOT means no space, EROFS, EACCES or EPERM means
// read-only, and any other value, 0 included, the general failure text. The two sets don't
// overlap, so at most one of the two flags is set.
ApiError ApiError::cache(std::string text, int error_number) {
  ApiError e(ApiErrorKind::Storage, std::move(text));
  e.cache_ = true;
  e.no_space_ = is_no_space_errno(error_number);
  e.cache_read_only_ = error_number == EROFS || error_number == EACCES || error_number == EPERM;
  const std::string_view lead =
      e.no_space_ ? cache_no_space_text : (e.cache_read_only_ ? cache_read_only_text : cache_failure_text);
  e.text_ = std::string(lead) + " (" + e.payload_ + ")";
  return e;
}

std::string_view storage_fault_word(StorageFault fault) noexcept {
  switch (fault) {
    case StorageFault::Refused:
    case StorageFault::ClockSkew:
    case StorageFault::NoBucket:
    case StorageFault::Credentials:
    case StorageFault::TooLarge:
    case StorageFault::Rejected:
    case StorageFault::ReadOnly:
    case StorageFault::NoPermission: return "refused";
    case StorageFault::Unreachable: return "unreachable";
    case StorageFault::Throttled:
    case StorageFault::TimedOut:
    case StorageFault::Busy: return "slow";
    // These leave the switch for the shared "failing" below, as does a value outside the
    // enumeration.
    case StorageFault::Failed:
    case StorageFault::Corrupted:
    case StorageFault::Mismatch:
    case StorageFault::NotAsRecorded:
    case StorageFault::Unknown: break;
    case StorageFault::Unclaimed: return "unclaimed";
  }
  return "failing";
}

std::string_view storage_fault_advice(StorageFault fault) noexcept {
  switch (fault) {
    case StorageFault::Throttled: return "the store is throttling requests; try again later";
    case StorageFault::Unreachable: return "the store cannot be reached; try again later";
    case StorageFault::TimedOut: return "the store did not answer in time; try again later";
    case StorageFault::Refused: return "the store refuses the request (access denied); the bucket's permissions need checking";
    case StorageFault::Failed: return "the store answered with an error of its own; try again later";
    case StorageFault::Busy: return "too many store requests are waiting; try again later";
    case StorageFault::ClockSkew:
      return "the store refuses this server's requests as signed at the wrong time; this machine's clock needs setting";
    case StorageFault::NoBucket: return "the bucket does not exist; the configured bucket (SPACES_BUCKET) needs checking";
    case StorageFault::Credentials:
      return "the store does not accept the configured key or secret (SPACES_KEY, SPACES_SECRET)";
    case StorageFault::TooLarge: return "the store refuses an object of this size (entity too large)";
    case StorageFault::Corrupted: return "the bytes were damaged on their way to the store (digest mismatch); try again";
    case StorageFault::Mismatch:
      return "the store does not hold what it acknowledged writing (checked after the write); try again later";
    case StorageFault::Unclaimed:
      return "this server has not yet confirmed that the store belongs to its catalogue, so it writes nothing into "
             "it; it checks again in the background (the server log says why)";
    case StorageFault::NotAsRecorded:
      return "the stored file is not the one the catalogue records (another size or content: changed outside the "
             "server, or the catalogue was restored from a backup); a scan of its library records what is stored "
             "(folioark scan --all, or the library's scan)";
    case StorageFault::Rejected: return "the store rejects the request as invalid; the server log has its answer";
    case StorageFault::ReadOnly: return "the store's directory is read-only; its mount needs to allow writes";
    case StorageFault::NoPermission:
      return "the server may not use the store's directory; its owner and permissions need checking";
    // Unknown has no advice, so a caller that joins the result to a message has to allow for an
    // empty view.
    case StorageFault::Unknown: break;
  }
  return "";
}

// An exhausted quota counts as a full disk. write_trouble_of asks this before it looks at SQLite's
// I/O codes, so SQLITE_IOERR with EDQUOT is reported as Full, not Failing.
bool is_no_space_errno(int error_number) noexcept { return error_number == ENOSPC || error_number == EDQUOT; }

// Shows the raw payload, not the composed text: a NotFound error with payload a"b gives
// NotFound("a\"b").
std::string ApiError::debug() const {
  return fmt::format("{}({})", to_string(kind_), debug_quoted(payload_));
}

}  // namespace folioark::core
