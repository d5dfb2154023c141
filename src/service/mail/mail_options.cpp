#include "service/mail/mail_options.hpp"

#include <algorithm>

namespace folioark::service::mail {

std::chrono::milliseconds upload_time_limit(const MailOptions& options, std::uint64_t bytes) {
    const std::uint64_t rate = std::max<std::uint64_t>(options.upload_min_rate, 1);
    // Milliseconds at the slowest rate still accepted, rounded up; a size no disk holds
    // cannot overflow the sum.
    const std::uint64_t scaled = std::min<std::uint64_t>(bytes, std::uint64_t{1} << 50) * 1000 / rate + 1;
    return std::chrono::duration_cast<std::chrono::milliseconds>(options.upload_time_floor) +
           std::chrono::milliseconds(static_cast<std::int64_t>(scaled));
}

}  // namespace folioark::service::mail
