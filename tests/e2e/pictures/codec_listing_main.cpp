// Prints the picture formats the decoder loads, one JSON object a line, from the codec table
// itself: the end-to-end test of what a picture costs on a running server walks this listing,
// so that a format declared there is one it must send through the server's roads.

#include "media/image/image_decoder.hpp"

#include <cstdio>
#include <string>

int main() {
    namespace image = folioark::media::image;
    std::printf("{\"limits\":{\"maxPixels\":%llu,\"maxSurfaceBytes\":%llu}}\n",
                static_cast<unsigned long long>(image::default_max_pixels),
                static_cast<unsigned long long>(image::default_max_surface_bytes));
    for (const image::CodecRow& row : image::codec_table) {
        const std::string name(image::format_name(row.format));
        const std::string loader(row.loader);
        const std::string pass(row.pass);
        std::printf("{\"format\":\"%s\",\"loader\":\"%s\",\"pass\":\"%s\",\"maxPasses\":%u,"
                    "\"holdsWholeSurface\":%s,\"shrinksOnLoad\":%s}\n",
                    name.c_str(), loader.c_str(), pass.c_str(), static_cast<unsigned>(row.max_passes),
                    row.holds_whole_surface ? "true" : "false", row.shrinks_on_load ? "true" : "false");
    }
    return 0;
}
