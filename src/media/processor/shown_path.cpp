/*
 * Keeps a per-thread chain of live scopes, newest first, which shown_path walks outward to turn a
 * path being read into the name to log.
 */
#include "media/processor/shown_path.hpp"

namespace folioark::media::processor {
namespace {
thread_local const ShownAs* innermost = nullptr;
}  // namespace

ShownAs::ShownAs(std::filesystem::path read, std::filesystem::path also, std::string shown)
    : outer_(innermost), read_(std::move(read)), also_(std::move(also)), shown_(std::move(shown)) {
    innermost = this;
}

ShownAs::~ShownAs() { innermost = outer_; }

std::string shown_path(const std::filesystem::path& path) {
    for (const ShownAs* scope = innermost; scope; scope = scope->outer_) {
        // A scope with no name is passed over, so an outer scope can still name the file.
        if (scope->shown_.empty()) continue;
        if (path == scope->read_ || (!scope->also_.empty() && path == scope->also_)) return scope->shown_;
    }
    return path.string();
}

}  // namespace folioark::media::processor
