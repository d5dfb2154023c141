#pragma once
// Helpers shared by the database tests: a fresh temporary directory, running a task to its
// end, and the sqlite3 command line as an outside observer of the file.

#include "core/db/database.hpp"
#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <filesystem>
#include <memory>
#include <string>

namespace folioark::core::db::testing {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "folioark-db-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

inline runtime::Runtime& test_runtime() {
    static runtime::Runtime rt(2);
    return rt;
}

template <class T>
T run(runtime::Task<T> task) {
    return test_runtime().block_on(std::move(task));
}

inline std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// Runs the sqlite3 command line on `file` with `sql` on its standard input; returns its
// standard output (list mode, "|" between columns).
inline std::string sqlite3_cli(const std::string& file, const std::string& sql) {
    const std::string cmd = "sqlite3 -batch " + shell_quote(file) + " 2>&1 <<'FOLIOARK_SQL'\n" + sql + "\nFOLIOARK_SQL\n";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    if (!pipe) throw std::runtime_error("cannot run sqlite3");
    std::string out;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
    return out;
}

// A sqlite3 command-line process that holds BEGIN IMMEDIATE on the file until told to end.
class LockHolder {
public:
    LockHolder(const TempDir& dir, const std::string& db, const std::string& first_sql) : out_(dir.file("holder.out")) {
        const std::string cmd = "sqlite3 -batch " + shell_quote(db) + " > " + shell_quote(out_) + " 2>&1";
        pipe_ = popen(cmd.c_str(), "w");
        send("BEGIN IMMEDIATE;\n" + first_sql + "\n.print locked\n");
        for (int i = 0; i < 500 && read_out().find("locked") == std::string::npos; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (read_out().find("locked") == std::string::npos) throw std::runtime_error("sqlite3 did not take the lock: " + read_out());
    }
    ~LockHolder() { finish("ROLLBACK;\n"); }
    void finish(const char* sql) {
        if (!pipe_) return;
        send(sql);
        pclose(pipe_);
        pipe_ = nullptr;
    }

private:
    void send(const std::string& text) {
        fwrite(text.data(), 1, text.size(), pipe_);
        fflush(pipe_);
    }
    std::string read_out() const {
        std::ifstream in(out_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string out_;
    FILE* pipe_ = nullptr;
};

}  // namespace folioark::core::db::testing
