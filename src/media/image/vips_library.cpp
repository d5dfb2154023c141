#include "media/image/vips_library.hpp"

#include "media/image/image_decoder.hpp"
#include "platform/dynlib/late_library.hpp"
#include "platform/log/log.hpp"

#include <string>

namespace folioark::media::image {
namespace {

// The soname of the ABI the headers describe (checked again below, after loading).
constexpr const char* library_soname = "libvips.so.42";
constexpr int wanted_abi = VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE;

struct Loaded {
    VipsLibrary library{};
    std::string error;
};

// The library reports trouble inside a pipeline ("error in tile ...") as GLib warnings on
// stderr; the decode error that follows is what callers log, so these go to debug.
void route_library_warning(const gchar* domain, GLogLevelFlags, const gchar* message, gpointer) {
    log::debug("folioark_media::image", "image library warning", {{"domain", domain ? domain : ""}, {"error", message ? message : ""}});
}

std::string start_error(const VipsLibrary& lib) {
    std::string text = lib.error_buffer();
    lib.error_clear();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text.empty() ? std::string("unknown error") : text;
}

Loaded load() {
    Loaded out;
    dynlib::LateLibrary so(library_soname, "image library");
    VipsLibrary& lib = out.library;
    so.resolve(lib.version, "vips_version");
    so.resolve(lib.init, "vips_init");
    so.resolve(lib.error_buffer, "vips_error_buffer");
    so.resolve(lib.error_clear, "vips_error_clear");
    so.resolve(lib.block_untrusted_set, "vips_block_untrusted_set");
    so.resolve(lib.cache_set_max, "vips_cache_set_max");
    so.resolve(lib.cache_set_max_mem, "vips_cache_set_max_mem");
    so.resolve(lib.concurrency_set, "vips_concurrency_set");
    so.resolve(lib.foreign_find_load_buffer, "vips_foreign_find_load_buffer");
    so.resolve(lib.image_new_from_buffer, "vips_image_new_from_buffer");
    so.resolve(lib.image_new_from_memory, "vips_image_new_from_memory");
    so.resolve(lib.image_get_width, "vips_image_get_width");
    so.resolve(lib.image_get_height, "vips_image_get_height");
    so.resolve(lib.image_get_bands, "vips_image_get_bands");
    so.resolve(lib.image_get_format, "vips_image_get_format");
    so.resolve(lib.image_get_interpretation, "vips_image_get_interpretation");
    so.resolve(lib.image_write_to_memory, "vips_image_write_to_memory");
    so.resolve(lib.region_new, "vips_region_new");
    so.resolve(lib.region_prepare, "vips_region_prepare");
    so.resolve(lib.colourspace, "vips_colourspace");
    so.resolve(lib.cast, "vips_cast");
    so.resolve(lib.extract_band, "vips_extract_band");
    so.resolve(lib.jpegsave_buffer, "vips_jpegsave_buffer");
    // GLib and GObject come from the copies libvips itself was loaded with.
    so.resolve(lib.object_unref, "g_object_unref");
    so.resolve(lib.free, "g_free");
    so.resolve(lib.log_set_handler, "g_log_set_handler");
    if (out.error = so.error(); !out.error.empty()) return out;
    // The soname promises the ABI; a library that says otherwise would misread every struct.
    if (const int abi = lib.version(3) - lib.version(5); abi != wanted_abi) {
        out.error = "image library unavailable: " + std::string(library_soname) + " has ABI " + std::to_string(abi) +
                    ", this program needs " + std::to_string(wanted_abi);
        return out;
    }
    if (lib.init("folioark") != 0) {
        out.error = "image library failed to start: " + start_error(lib);
        return out;
    }
    lib.log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO),
                        route_library_warning, nullptr);
    // Loaders built on large outside libraries with a poor fuzzing record stay off for good.
    lib.block_untrusted_set(TRUE);
    // The operation cache keeps decoded pixels around for reuse we never make: keep it tiny
    // so memory follows the work in hand on small machines.
    lib.cache_set_max(0);
    lib.cache_set_max_mem(0);
    // One thread per pipeline. With several, a decode error raised in a worker thread (a
    // truncated JPEG) is sometimes lost and the half-grey picture comes back as a success;
    // parallelism comes from decoding several pictures at once on the blocking pool.
    lib.concurrency_set(1);
    return out;
}

}  // namespace

const VipsLibrary& vips_library() {
    static const Loaded loaded = [] {
        Loaded result = load();
        if (!result.error.empty()) log::warn("folioark_media::image", "image library unavailable", {{"error", result.error}});
        return result;
    }();
    if (!loaded.error.empty()) throw DecodeError(loaded.error);
    return loaded.library;
}

}  // namespace folioark::media::image
