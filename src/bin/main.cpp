// The folioark executable. The HTTP server and the administrative commands are wired in as
// their subsystems land; until then the process starts its runtime, logs and exits.

#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

#include <clocale>

int main() {
    // libarchive keeps UTF-8 entry names only under a UTF-8 character type.
    std::setlocale(LC_CTYPE, "C.UTF-8");
    folioark::log::init(folioark::log::Filter(folioark::log::Level::Info));
    folioark::runtime::Runtime runtime;
    folioark::log::info("folioark_bin", "folioark started; the server is not available in this build yet",
                        {{"workers", runtime.worker_count()}});
    return 0;
}
