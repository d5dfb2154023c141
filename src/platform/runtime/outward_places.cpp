/*
 * Builds the shared pool for outgoing requests once, on first use, from its table row.
 */
#include "platform/runtime/outward_places.hpp"

#include "platform/runtime/places.hpp"

namespace folioark::runtime {

OutwardPlaces& outward_places() {
    static const std::shared_ptr<OutwardPlaces> places = make_places(Place::Outward);
    return *places;
}

}  // namespace folioark::runtime
