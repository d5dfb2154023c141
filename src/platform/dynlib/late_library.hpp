#pragma once
// A shared library opened on first use instead of at start, so that an idle server does not
// map it and its dependencies. Its functions go into a caller's table of pointers; what could
// not be opened or found is kept as one error text for the work that needed it. The handle is
// never closed: the pointers stay valid for the process's life.

#include <dlfcn.h>

#include <string>
#include <utility>

namespace folioark::dynlib {

class LateLibrary {
public:
    // `what` names the library in the error texts, e.g. "image library".
    LateLibrary(const char* soname, std::string what) : soname_(soname), what_(std::move(what)) {
        handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        if (!handle_) {
            const char* why = dlerror();
            error_ = what_ + " unavailable: " + (why ? why : soname);
        }
    }

    // Searching the handle covers the library's own dependencies too. Does nothing when the
    // library did not open.
    template <typename Function>
    void resolve(Function& slot, const char* name) {
        if (!handle_) return;
        if (void* symbol = dlsym(handle_, name)) {
            slot = reinterpret_cast<Function>(symbol);
        } else {
            missing_ += missing_.empty() ? name : std::string(", ") + name;
        }
    }

    // Empty when the library opened and every resolved name was found.
    std::string error() const {
        if (!error_.empty()) return error_;
        if (!missing_.empty()) return what_ + " unavailable: " + soname_ + " lacks " + missing_;
        return {};
    }

private:
    void* handle_ = nullptr;
    std::string soname_;
    std::string what_;
    std::string error_;
    std::string missing_;
};

}  // namespace folioark::dynlib
