#include "media/processor/file_check.hpp"

#include "media/processor/media_error.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace folioark::media::processor {

void check_readable(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw MediaError::io(std::error_code(errno, std::generic_category()).message());
    ::close(fd);
}

}  // namespace folioark::media::processor
