#pragma once

#include "media/processor/media_processor.hpp"

namespace folioark::media::processor {

// Whether the registry handed out a processor of type T.
template <typename T>
bool is(const MediaProcessor* p) {
    return dynamic_cast<const T*>(p) != nullptr;
}

}  // namespace folioark::media::processor
