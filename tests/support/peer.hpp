#pragma once
// A test whose outside peer (s3rver, epubcheck, zip, an npm package …) is not installed skips on
// a developer's machine, but fails where FOLIOARK_REQUIRE_PEERS=1 (.ci/run sets it), so a
// missing install step can never pass as a green run.
//
//   if (!tool_present("zip")) FOLIOARK_PEER_MISSING("zip is not installed (scripts/setup installs it)");

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace folioark::testing {

inline bool peers_required() {
    const char* value = std::getenv("FOLIOARK_REQUIRE_PEERS");
    return value != nullptr && std::string_view(value) == "1";
}

// Records the missing peer as a skip, or as a fatal failure where peers are required.
inline void report_missing_peer(const std::string& why, const char* file, int line) {
    if (peers_required()) {
        const std::string text = "required peer missing (FOLIOARK_REQUIRE_PEERS=1): " + why;
        ::testing::internal::AssertHelper(::testing::TestPartResult::kFatalFailure, file, line, text.c_str()) =
            ::testing::Message();
    } else {
        ::testing::internal::AssertHelper(::testing::TestPartResult::kSkip, file, line, why.c_str()) =
            ::testing::Message();
    }
}

}  // namespace folioark::testing

// Ends the calling test function (or SetUp) after recording the missing peer.
#define FOLIOARK_PEER_MISSING(why) return ::folioark::testing::report_missing_peer((why), __FILE__, __LINE__)

