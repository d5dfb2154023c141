#pragma once
// A place that is always held, for the tests of the comparisons themselves: the limiter that
// hands out real ones lives above this library.

#include "core/auth/secret_check.hpp"

namespace folioark::core::auth::testing {

struct HeldPlace final : SecretCheckPlace {
    bool held = true;
    bool holds_place() const override { return held; }
};

}  // namespace folioark::core::auth::testing
