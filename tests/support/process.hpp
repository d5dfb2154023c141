#pragma once
// Helpers shared by every test executable: a temporary directory that removes itself and a
// child process run to completion with its outputs collected.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace folioark::testing {

// A fresh directory under the system's temporary directory, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct ProcessResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs a program (argv[0] looked up in PATH) under `timeout`, feeding it `stdin_text` when given
// (an empty standard input otherwise) and collecting both outputs. A child killed by the bound
// or a signal reports exit_code -1.
ProcessResult run_process(std::vector<std::string> argv, std::optional<std::string> stdin_text = std::nullopt,
                          int timeout_seconds = 60);

}  // namespace folioark::testing
