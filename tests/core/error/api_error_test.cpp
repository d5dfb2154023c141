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
    EXPECT_STREQ(c.error.what(), c.text.c_str());
  }
}

TEST(ApiErrorText, PayloadStaysTheClientMessage) {
  auto e = ApiError::not_found("Library not found");
  EXPECT_EQ(e.payload(), "Library not found");
  EXPECT_EQ(e.kind(), ApiErrorKind::NotFound);
}

TEST(ApiErrorDatabase, RowNotFoundSurvivesTheConversion) {
  ApiError missing = DatabaseError::row_not_found();
  EXPECT_EQ(missing.kind(), ApiErrorKind::Database);
  EXPECT_TRUE(missing.is_row_not_found());
  ApiError other = DatabaseError("constraint failed", 19);
  EXPECT_FALSE(other.is_row_not_found());
}

TEST(ApiErrorDebug, QuotesAndEscapesThePayload) {
  EXPECT_EQ(ApiError::not_found("Library \"A\"\n").debug(), "NotFound(\"Library \\\"A\\\"\\n\")");
}

}  // namespace
}  // namespace folioark::core
