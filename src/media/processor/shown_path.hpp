#pragma once
// The name a reader's log lines give the file it reads. A reader often reads a copy (an upload's
// spool file, a cache copy, an alias with the right extension) whose path means nothing to the
// user: the caller names the user's own file for the time of the reading, on its thread.

#include <filesystem>
#include <string>

namespace folioark::media::processor {

// While it lives, shown_path of `read` (or of `also`, such as the copy `read` was made from)
// on this thread is `shown`. Scopes nest; each gives back the one before it.
class ShownAs {
public:
    ShownAs(std::filesystem::path read, std::filesystem::path also, std::string shown);
    ~ShownAs();
    ShownAs(const ShownAs&) = delete;
    ShownAs& operator=(const ShownAs&) = delete;

private:
    const ShownAs* outer_;
    std::filesystem::path read_;
    std::filesystem::path also_;
    std::string shown_;
    friend std::string shown_path(const std::filesystem::path& path);
};

// The name to log `path` by: the innermost scope's name when it is the file that scope reads,
// else the path itself.
std::string shown_path(const std::filesystem::path& path);

}  // namespace folioark::media::processor
