#pragma once
// The image library, loaded into the process on the first picture operation.
//
// libvips and the seventy-odd libraries it drags in (scientific formats, SVG, PDF, font
// shaping, X11) cost about 30 MiB of mappings and most of a second of dynamic linking at every
// start, while a server may go hours without touching a picture. So the executable does not
// link it: the first decode or encode opens it with dlopen and resolves the few functions used
// into one table. A machine without the library still starts and serves; only picture work
// fails, with a DecodeError that says why.
//
// This header pulls in <vips/vips.h> for the types and constants: include it only from the
// .cpp files that call the library, never from another header.

#include <vips/vips.h>

namespace folioark::media::image {

// The functions of libvips (and of the GLib/GObject it is built on) that this program calls,
// with the exact types the installed headers declare.
struct VipsLibrary {
    decltype(&::vips_version) version;
    decltype(&::vips_init) init;
    decltype(&::vips_error_buffer) error_buffer;
    decltype(&::vips_error_clear) error_clear;
    decltype(&::vips_block_untrusted_set) block_untrusted_set;
    decltype(&::vips_cache_set_max) cache_set_max;
    decltype(&::vips_cache_set_max_mem) cache_set_max_mem;
    decltype(&::vips_concurrency_set) concurrency_set;
    decltype(&::vips_foreign_find_load_buffer) foreign_find_load_buffer;
    decltype(&::vips_image_new_from_buffer) image_new_from_buffer;
    decltype(&::vips_image_new_from_memory) image_new_from_memory;
    decltype(&::vips_image_get_width) image_get_width;
    decltype(&::vips_image_get_height) image_get_height;
    decltype(&::vips_image_get_bands) image_get_bands;
    decltype(&::vips_image_get_format) image_get_format;
    decltype(&::vips_image_get_interpretation) image_get_interpretation;
    decltype(&::vips_image_write_to_memory) image_write_to_memory;
    decltype(&::vips_region_new) region_new;
    decltype(&::vips_region_prepare) region_prepare;
    decltype(&::vips_colourspace) colourspace;
    decltype(&::vips_cast) cast;
    decltype(&::vips_extract_band) extract_band;
    decltype(&::vips_jpegsave_buffer) jpegsave_buffer;
    decltype(&::g_object_unref) object_unref;
    decltype(&::g_free) free;
    decltype(&::g_log_set_handler) log_set_handler;
};

// Loads and initialises the library once per process (untrusted loaders blocked, no operation
// cache, one thread per pipeline) and returns its table. Throws DecodeError with the loader's
// reason, on this and every later call, when the library is missing, damaged or of another ABI.
const VipsLibrary& vips_library();

}  // namespace folioark::media::image
