/*
 * Hands out one function-local mutex, constructed thread-safely on first call.
 */
#include "media/pdf/pdf_lock.hpp"

namespace folioark::media::pdf {

std::mutex& pdf_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace folioark::media::pdf
