#pragma once
// Places built from rules of a test's own, to try the places' mechanics apart from the table's
// rows (which the places tests drive as the server builds them). Only tests may hold this key:
// the source check of the capacity types (places_test) refuses it anywhere under src/.

#include "platform/runtime/shared_places.hpp"

#include <memory>

namespace folioark::runtime {

struct TestedPlaces {
    static PlacesKey key() { return PlacesKey{}; }
    static std::shared_ptr<SharedPlaces> make(SharedPlacesRules rules) {
        return std::make_shared<SharedPlaces>(PlacesKey{}, std::move(rules));
    }
    // `places` places, one caller's share half of them (one at least); takers past it wait.
    static std::shared_ptr<SharedPlaces> of(std::size_t places) {
        SharedPlacesRules rules;
        rules.places = places;
        rules.caller_places = places / 2 > 0 ? places / 2 : 1;
        return make(std::move(rules));
    }
};

}  // namespace folioark::runtime
