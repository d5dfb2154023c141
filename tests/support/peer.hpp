#pragma once
// A test whose outside peer (s3rver, epubcheck, zip, an npm package …) is not installed skips on
// a developer's machine, but fails where FOLIOARK_REQUIRE_PEERS=1 (.ci/run sets it), so a
// missing install step can never pass as a green run.
//
//   if (!tool_present("zip")) FOLIOARK_PEER_MISSING("zip is not installed (scripts/setup installs it)");

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace folioark::testing {

inline bool peers_required() {
    const char* value = std::getenv("FOLIOARK_REQUIRE_PEERS");
    return value != nullptr && std::string_view(value) == "1";
}

}  // namespace folioark::testing

#define FOLIOARK_PEER_MISSING(why)                                                     \
    switch (0)                                                                         \
    case 0:                                                                            \
    default:                                                                           \
        if (!::folioark::testing::peers_required()) GTEST_SKIP() << (why);             \
        else GTEST_FAIL() << "required peer missing (FOLIOARK_REQUIRE_PEERS=1): " << (why)
