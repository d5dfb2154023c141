// libFuzzer entry point for the JSON layer; build with -DFOLIOARK_FUZZ=ON and clang (see cmake/fuzz.cmake).

#include "fuzz/json_fuzz_check.hpp"

#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string failure =
        folioark::json::fuzz::check_input(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!failure.empty()) {
        std::fprintf(stderr, "%s\n", failure.c_str());
        __builtin_trap();
    }
    return 0;
}
