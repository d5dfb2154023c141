// Makes the template catalogue the tests copy (support/fresh_catalogue.hpp): the real
// migrations on a new file at a name of its own next to the destination, the journal written
// back into the file and the connections closed, so that the file alone is complete; then
// renamed into place, so that a test that finds the destination only ever copies a whole one.
//
//   folioark_catalogue_template <destination>

#include "core/db/database.hpp"
#include "core/repository/catalogue.hpp"
#include "platform/runtime/runtime.hpp"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using namespace folioark;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <destination>\n", argv[0]);
        return 2;
    }
    const fs::path destination = argv[1];
    const fs::path made = destination.string() + ".making-" + std::to_string(::getpid());
    try {
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(made.string() + suffix);
        {
            runtime::Runtime rt(1);
            auto db = rt.block_on(core::db::Database::connect(made.string()));
            rt.block_on(db.run_migrations());
            rt.block_on(db.write([](core::db::Connection& c) { core::repository::catalogue::checkpoint(c); }));
        }
        // The last connection to close leaves the journal empty or removes it; an empty one
        // holds nothing the file lacks.
        for (const char* suffix : {"-wal", "-shm"}) {
            const fs::path side = made.string() + suffix;
            if (fs::exists(side) && std::string(suffix) == "-wal" && fs::file_size(side) != 0) {
                throw std::runtime_error("the journal still holds pages after the checkpoint");
            }
            fs::remove(side);
        }
        fs::rename(made, destination);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot make the template catalogue %s: %s\n", destination.c_str(), e.what());
        std::error_code ec;
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(made.string() + suffix, ec);
        return 1;
    }
    return 0;
}
