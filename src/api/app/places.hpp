#pragma once
// The shared places of the server, declared in one table: every place a request can hold
// whose whole is shared by every caller, with its whole, the share one caller may hold of it,
// whom the share counts (the caller key: service/auth/caller_key.hpp), the share of a group of
// networks (one client holding a /48 or a /24 holds as many networks) and the refusal a caller
// past its share gets. A caller past its share is refused for itself; the rest of the whole
// stays for the others. The table is what docs/reference/limits-and-shares.md shows and what
// tests/api/router/places_test.cpp drives, row by row.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::api {

enum class PlaceLayer {
    Application,  // taken by a route or a service
    Transport,    // taken by a connection or a stream (platform/http)
};

struct PlaceDeclaration {
    // Its name in the docs and the tests.
    std::string_view name;
    PlaceLayer layer;
    // What is held.
    std::string_view what;
    // The whole on this machine, and how it is sized.
    std::size_t whole;
    std::string_view whole_rule;
    // What one caller may hold of it, and how it is sized.
    std::size_t share;
    std::string_view share_rule;
    // Whom the share counts.
    std::string_view counted_by;
    // Waiting past the share: at most `caller_queue` of one caller (0: none wait), of
    // `queue` over all.
    std::size_t queue;
    std::size_t caller_queue;
    // The refusal past the caller's share (status 0: none is refused, the caller waits for its
    // own), and past the whole.
    int refusal_status;
    std::string_view refusal_text;
    int whole_refusal_status;
    std::string_view whole_refusal_text;
    // What the callers of one group (an anonymous network's IPv6 /48 or IPv4 /24:
    // platform/http/caller_network.hpp) may hold together, and how it is sized (0: the group
    // is not bounded beyond its callers' shares), and how many of them may wait. Past it a
    // caller of the group gets the caller's refusal.
    std::size_t group_share = 0;
    std::string_view group_share_rule = "none";
    std::size_t group_queue = 0;
};

// Every shared place, application places first, with the values of this machine (the wholes
// that follow the processors: the heavy-read permits, the checks of secrets, the file work and
// the image gate).
std::vector<PlaceDeclaration> shared_places();

// The row of `name`; throws std::out_of_range for a name that is not declared.
const PlaceDeclaration& shared_place(std::string_view name);

}  // namespace folioark::api
