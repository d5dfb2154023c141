#include "platform/crypto/siphash.hpp"

#include <gtest/gtest.h>

namespace folioark::crypto {
namespace {

// Reference values from CPython's own SipHash-1-3 (hash() of bytes with PYTHONHASHSEED=0,
// which uses an all-zero key), an implementation independent of ours.
TEST(SipHash13, MatchesAnIndependentImplementation) {
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"abc\xff", 17224545590736200989ULL},
      {"\xff", 3476900567878811119ULL},
      {"The Quillwright of Varn\xff", 6716337253310978944ULL},
      {"0123456789abcdef0123", 6201128165018579354ULL},  // two full blocks and a tail
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(siphash13(input), expected) << input;
}

}  // namespace
}  // namespace folioark::crypto
