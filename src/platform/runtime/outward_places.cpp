#include "platform/runtime/outward_places.hpp"

namespace folioark::runtime {

OutwardPlaces& outward_places() {
    static OutwardPlaces places(SharedPlacesRules{kOutwardPlaces, kOutwardCallerPlaces, kOutwardQueueLimit,
                                                  kOutwardCallerQueueLimit, kOutwardBusyText, kOutwardCallerBusyText});
    return places;
}

}  // namespace folioark::runtime
