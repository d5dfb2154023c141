/*
 * Hands out the font built into the executable as a view over the bytes between two assembler
 * labels, so nothing is read, copied or freed at run time.
 */
#include "media/cover/embedded_font.hpp"

#ifndef FOLIOARK_COVER_FONT
#error "FOLIOARK_COVER_FONT must name the TrueType file to build in"
#endif

// The assembler copies the font file into read-only data at build time.
__asm__(
    ".pushsection .rodata\n"
    ".balign 16\n"
    ".global folioark_cover_font_begin\n"
    "folioark_cover_font_begin:\n"
    ".incbin \"" FOLIOARK_COVER_FONT "\"\n"
    ".global folioark_cover_font_end\n"
    "folioark_cover_font_end:\n"
    ".popsection\n");

// Declared as arrays because each label's address, not a stored pointer, marks the data.
extern "C" const char folioark_cover_font_begin[];
extern "C" const char folioark_cover_font_end[];

namespace folioark::media::cover {

std::string_view embedded_font() {
  return {folioark_cover_font_begin,
          static_cast<std::size_t>(folioark_cover_font_end - folioark_cover_font_begin)};
}

}  // namespace folioark::media::cover
