// libFuzzer entry point for the EPUB reader; see cmake/fuzz.cmake.

#include "fuzz/media_fuzz_check.hpp"

#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string failure = folioark::media::fuzz::check_epub({data, size});
    if (!failure.empty()) {
        std::fprintf(stderr, "%s\n", failure.c_str());
        __builtin_trap();
    }
    return 0;
}
