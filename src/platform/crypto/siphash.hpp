#pragma once

#include <cstdint>
#include <string_view>

namespace folioark::crypto {

// SipHash-1-3 (one compression and three finalisation rounds) under a 128-bit key. Stable
// across runs and builds, for choices that must not change from one start to the next.
std::uint64_t siphash13(std::string_view data, std::uint64_t k0 = 0, std::uint64_t k1 = 0) noexcept;

}  // namespace folioark::crypto
