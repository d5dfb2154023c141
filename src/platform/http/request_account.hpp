#pragma once
// The account a request acts for, put into its context by the layer that signs the caller in:
// the transport bounds what one account may hold (stalled answers), whatever addresses it
// comes from.

#include <cstdint>

namespace folioark::http {

struct RequestAccount {
    std::int64_t user_id = 0;
};

}  // namespace folioark::http
