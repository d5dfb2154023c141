#pragma once

#include <string_view>

namespace folioark::media::cover {

// The TrueType bytes of DejaVu Sans, built into the executable so generated covers look the
// same wherever the server runs.
std::string_view embedded_font();

}  // namespace folioark::media::cover
