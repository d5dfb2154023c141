/*
 * Checks how ApiError and DatabaseError present a failure: its kind, its full text, its bare
 * payload, its debug form and whether it means that writes are refused. Tables of cases pair an
 * error with the expected answers, and the database cases are asked twice, before and after
 * conversion to ApiError, so that nothing is lost on the way.
 */
#include "core/error/api_error.hpp"

#include <gtest/gtest.h>

namespace folioark::core {
namespace {

struct TextCase {
  ApiError error;
  std::string text;
};

TEST(ApiErrorText, EachKindHasItsPrefixAndInternalHasNone) {
  const TextCase cases[] = {
      {ApiError::config("bad key"), "Configuration error: bad key"},
      {ApiError::database(DatabaseError("disk I/O error")), "Database error: disk I/O error"},
      {ApiError::io("No such file or directory"), "I/O error: No such file or directory"},
      {ApiError::unauthorized("Missing token"), "Unauthorized: Missing token"},
      {ApiError::forbidden("No access"), "Forbidden: No access"},
      {ApiError::not_found("Library not found"), "Not found: Library not found"},
      {ApiError::conflict("Name taken"), "Conflict: Name taken"},
      {ApiError::bad_request("Bad id"), "Bad request: Bad id"},
      {ApiError::payload_too_large("Too big"), "Payload too large: Too big"},
      {ApiError::too_many_requests("Slow down"), "Too many requests: Slow down"},
      {ApiError::storage("bucket gone"), "Storage error: bucket gone"},
      {ApiError::internal("broken invariant"), "broken invariant"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    // what() must give the same string as text(), so code that catches the error as a plain
    // exception sees the prefix too.
    EXPECT_STREQ(c.error.what(), c.text.c_str());
  }
}

TEST(ApiErrorText, PayloadStaysTheClientMessage) {
  auto e = ApiError::not_found("Library not found");
  // The payload leaves out the "Not found: " prefix that text() adds.
  EXPECT_EQ(e.payload(), "Library not found");
  EXPECT_EQ(e.kind(), ApiErrorKind::NotFound);
}

TEST(ApiErrorDatabase, RowNotFoundSurvivesTheConversion) {
  // The conversion is implicit, so a DatabaseError can be passed on where an ApiError is expected.
  ApiError missing = DatabaseError::row_not_found();
  EXPECT_EQ(missing.kind(), ApiErrorKind::Database);
  EXPECT_TRUE(missing.is_row_not_found());
  ApiError other = DatabaseError("constraint failed", 19);
  EXPECT_FALSE(other.is_row_not_found());
}

// Which of SQLite's refusals say the catalogue takes no writes (answered 503), and which of
// them blame the disk rather than the file's mode: a disk the kernel made read-only reports
// its writes, syncs, truncations and removals as I/O errors with EROFS; a failing disk's EIO,
// and a read that met EROFS, are no refusal of writes.
TEST(ApiErrorDatabase, OnlyTheCodesOfARefusedWriteAreReadOnly) {
  struct Case {
    const char* name;
    // An extended SQLite result code carries its primary code in the low byte: 776 = 3 * 256 + 8
    // is a form of 8, and 778 = 3 * 256 + 10 a form of 10.
    int code;
    int system_errno;
    bool read_only;
    bool disk;
  };
  // The code alone does not decide. 778 counts as read-only with EROFS but not with EIO or 0, and
  // 14 counts with both EROFS and EACCES, though only EROFS blames the disk. 266 is a read, so
  // even EROFS does not make it a refused write.
  const Case cases[] = {
      {"the file's mode", 8, 0, true, false},
      {"the file's mode, its journal cannot be rolled back", 776, 0, true, false},
      {"a write on a read-only file system", 778, EROFS, true, true},
      {"a sync on a read-only file system", 1034, EROFS, true, true},
      {"a directory sync", 1290, EROFS, true, true},
      {"a journal truncated", 1546, EROFS, true, true},
      {"a journal removed", 2570, EROFS, true, true},
      {"the shared index grown", 4874, EROFS, true, true},
      {"a journal made", 14, EROFS, true, true},
      {"a journal its directory refuses", 14, EACCES, true, false},
      {"a write on a failing disk", 778, EIO, false, false},
      {"a write with no system error told", 778, 0, false, false},
      {"a read", 266, EROFS, false, false},
      {"a full disk", 13, 0, false, false},
      {"a lock held", 5, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DatabaseError error("refused", c.code, c.system_errno);
    EXPECT_EQ(error.is_read_only(), c.read_only);
    EXPECT_EQ(error.is_read_only_disk(), c.disk);
    const ApiError answered(error);
    EXPECT_EQ(answered.is_read_only(), c.read_only);
    EXPECT_EQ(answered.is_read_only_disk(), c.disk);
    if (c.read_only) {
      // rfind with position 0 can match only at the start, so this is a prefix test; whatever
      // follows the fixed sentence is left open.
      EXPECT_EQ(answered.text().rfind(c.disk ? read_only_disk_text : read_only_text, 0), 0u) << answered.text();
    }
  }
}

TEST(ApiErrorDebug, QuotesAndEscapesThePayload) {
  // Quotes and the newline come out escaped, which keeps the debug form on one line.
  EXPECT_EQ(ApiError::not_found("Library \"A\"\n").debug(), "NotFound(\"Library \\\"A\\\"\\n\")");
}

}  // namespace
}  // namespace folioark::core
