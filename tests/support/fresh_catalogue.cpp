#include "support/fresh_catalogue.hpp"

#include "core/db/migrator.hpp"
#include "platform/crypto/crypto.hpp"
#include "support/process.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace folioark::testing {

namespace fs = std::filesystem;

namespace {

// Every embedded migration, and the helper that runs them (relinked whenever the catalogue
// code changes: its settings of a new file are part of what a copy inherits).
std::string template_key() {
    std::string all;
    for (const auto& m : core::db::embedded_migrations()) {
        all += std::to_string(m.version) + '\n' + std::string(m.description) + '\n' + std::string(m.sql) + '\n';
    }
    const fs::path maker = FOLIOARK_CATALOGUE_TEMPLATE_MAKER;
    all += std::to_string(fs::file_size(maker)) + ' ' +
           std::to_string(fs::last_write_time(maker).time_since_epoch().count());
    return crypto::to_hex(crypto::sha384(all)).substr(0, 32);
}

class LockFile {
public:
    explicit LockFile(const fs::path& path) : fd_(::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644)) {
        if (fd_ < 0) throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(fd_);
                throw std::runtime_error("cannot lock " + path.string() + ": " + std::strerror(errno));
            }
        }
    }
    ~LockFile() { ::close(fd_); }
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

private:
    int fd_;
};

// Runs the helper that makes the template at `destination`; what it prints goes to `log`.
void make_template(const fs::path& destination, const fs::path& log) {
    const auto made = run_process({FOLIOARK_CATALOGUE_TEMPLATE_MAKER, destination.string()}, std::nullopt, 300);
    std::ofstream(log) << made.out << made.err;
    if (made.exit_code != 0 || !fs::exists(destination)) {
        throw std::runtime_error("the template catalogue was not made; see " + log.string());
    }
}

void execute(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        throw std::runtime_error("fresh catalogue: " + text);
    }
}

}  // namespace

fs::path catalogue_template() {
    const fs::path dir = fs::path(FOLIOARK_BINARY_DIR) / "test-catalogue";
    static const std::string key = template_key();
    const fs::path file = dir / (key + ".db");
    if (fs::exists(file)) return file;
    fs::create_directories(dir);
    // One process makes it while the others that ask at the same time wait for it.
    LockFile lock(dir / "lock");
    if (!fs::exists(file)) {
        // The templates of the migrations and helpers this tree had before are of no more use
        // (a test still copying one keeps its open file).
        std::error_code ec;
        std::vector<fs::path> older;
        for (const auto& entry : fs::directory_iterator(dir, ec)) {
            const auto ext = entry.path().extension();
            if ((ext == ".db" || ext == ".log") && entry.path().stem() != file.stem()) older.push_back(entry.path());
        }
        for (const auto& p : older) fs::remove(p, ec);
        make_template(file, dir / (file.stem().string() + ".log"));
    }
    return file;
}

std::string fresh_catalogue(const fs::path& path) {
    if (fs::exists(path)) throw std::runtime_error("fresh catalogue: " + path.string() + " exists already");
    fs::copy_file(catalogue_template(), path);
    // What a catalogue is given when it is made: the identity migration's random name and its
    // time, and the time each migration was applied.
    sqlite3* db = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    try {
        if (opened != SQLITE_OK) throw std::runtime_error("fresh catalogue: cannot open " + path.string());
        execute(db,
                "BEGIN IMMEDIATE;"
                "UPDATE catalogue_identity SET catalogue_id = lower(hex(randomblob(16))), created_at = datetime('now');"
                "UPDATE schema_migrations SET installed_on = CURRENT_TIMESTAMP;"
                "COMMIT;");
    } catch (...) {
        sqlite3_close(db);
        throw;
    }
    sqlite3_close(db);
    return path.string();
}

}  // namespace folioark::testing
