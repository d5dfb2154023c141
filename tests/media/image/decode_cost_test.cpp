// What each declared picture format costs to decode, against what its row of the codec table
// bounds. Every row gets a file made by outside tools (ImageMagick, cjpeg and jpegtran, img2webp, spliced
// where a tool would not repeat a scan or frame)
// that costs the most of what the row bounds: many scans, many frames, wide samples, a held
// surface. The verdicts are counted work and bytes (the budget's charges, the pixels kept), as
// ratios against a plain 8-bit picture of the same size, never times.

#include "media/image/heif_codec.hpp"
#include "media/image/heif_structure.hpp"
#include "media/image/image_decoder.hpp"
#include "media/image/jpeg_codec.hpp"

#include "core/budget/work_budget.hpp"
#include "platform/runtime/stop_point.hpp"
#include "support/peer.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace folioark::media::image {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using folioark::testing::run_process;

constexpr std::uint32_t side = 512;
constexpr std::uint64_t blocks = (side / 8) * (side / 8);
// What an 8-bit RGBA picture of the fixtures' size takes: the surface limit the tests decode
// under, so that a wider picture must come out no larger than an 8-bit one.
constexpr std::uint64_t rgba8_bytes = std::uint64_t{side} * side * 4;

Bytes read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool tool_present(const std::string& name) {
    return run_process({"sh", "-c", "command -v " + name}).exit_code == 0;
}

// Runs a fixture maker; an empty text when it worked, else what it said.
std::string make(const std::vector<std::string>& argv) {
    const auto result = run_process(argv, std::nullopt, 120);
    if (result.exit_code == 0) return {};
    std::string command;
    for (const auto& arg : argv) command += arg + " ";
    return command + "failed (" + std::to_string(result.exit_code) + "): " + result.err;
}

// A progressive grey JPEG of one DC scan and `ac_scans` identical full AC scans (Ss=1, Se=63,
// Ah=0, Al=0): jpegtran writes the DC scan and one AC scan, and the AC scan is repeated. Each
// repetition is some forty bytes that make the decoder visit every block again.
Bytes repeat_ac_scan(const Bytes& progressive, int ac_scans) {
    const Bytes sos{0xFF, 0xDA};
    auto first = std::search(progressive.begin(), progressive.end(), sos.begin(), sos.end());
    auto second = std::search(first + 2, progressive.end(), sos.begin(), sos.end());
    const Bytes eoi{0xFF, 0xD9};
    auto end = std::find_end(progressive.begin(), progressive.end(), eoi.begin(), eoi.end());
    Bytes out(progressive.begin(), end);
    const Bytes scan(second, end);
    for (int i = 1; i < ac_scans; ++i) out.insert(out.end(), scan.begin(), scan.end());
    out.insert(out.end(), eoi.begin(), eoi.end());
    return out;
}

// A GIF of `frames` frames, each the one frame ImageMagick wrote (its blocks after the global
// colour table, up to the trailer), repeated: ImageMagick itself takes minutes to write many
// large frames.
Bytes repeat_gif_frame(const Bytes& one, int frames) {
    const std::size_t table = (one[10] & 0x80) ? std::size_t{3} << ((one[10] & 0x07) + 1) : 0;
    const std::size_t start = 13 + table;
    Bytes out(one.begin(), one.end() - 1);
    const Bytes frame(one.begin() + static_cast<std::ptrdiff_t>(start), one.end() - 1);
    for (int i = 1; i < frames; ++i) out.insert(out.end(), frame.begin(), frame.end());
    out.push_back(0x3B);
    return out;
}

// An animated WebP of `frames` frames: img2webp's two, and its last frame chunk (ANMF) repeated,
// the RIFF size made to match.
Bytes repeat_webp_frame(const Bytes& two, int frames) {
    const Bytes anmf{'A', 'N', 'M', 'F'};
    const auto last = std::find_end(two.begin(), two.end(), anmf.begin(), anmf.end());
    const Bytes frame(last, two.end());
    Bytes out(two);
    for (int i = 2; i < frames; ++i) out.insert(out.end(), frame.begin(), frame.end());
    const std::uint32_t riff = static_cast<std::uint32_t>(out.size() - 8);
    for (int i = 0; i < 4; ++i) out[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(riff >> (8 * i));
    return out;
}

// The fixtures, made once for the suite in a directory of its own.
struct Fixtures {
    folioark::testing::TempDir dir;
    std::map<std::string, Bytes> files;
    std::string missing;  // the tool that is not installed
    std::string failed;   // what a maker said

    Fixtures() {
        for (const char* tool : {"convert", "cjpeg", "jpegtran", "img2webp"}) {
            if (!tool_present(tool)) {
                missing = std::string(tool) + " is not installed (scripts/setup installs it)";
                return;
            }
        }
        // ImageMagick's worker threads cost more than these small pictures.
        setenv("MAGICK_THREAD_LIMIT", "1", 1);
        const auto at = [&](const char* name) { return (dir.path() / name).string(); };
        const std::string size = std::to_string(side) + "x" + std::to_string(side);
        const std::string colour = "xc:rgba(10,200,30,0.5)";
        const std::vector<std::vector<std::string>> makers{
            {"convert", "-size", size, "plasma:fractal", "-seed", "1", "-colorspace", "Gray", "-depth", "8", at("grey.pgm")},
            {"cjpeg", "-grayscale", "-quality", "90", "-outfile", at("plain.jpg"), at("grey.pgm")},
            {"sh", "-c", "printf '0: 0 0 0 0;\\n0: 1 63 0 0;\\n' > " + at("scans.txt")},
            {"jpegtran", "-scans", at("scans.txt"), "-outfile", at("progressive.jpg"), at("plain.jpg")},
            {"convert", "-size", size, "xc:rgb(10,200,30)", "-depth", "8", "PNG24:" + at("plain.png")},
            {"convert", "-size", size, colour, "-depth", "16", "PNG64:" + at("rgba16.png")},
            {"convert", "-size", size, colour, "-depth", "16", "-interlace", "PNG", "PNG64:" + at("rgba16-interlaced.png")},
            {"convert", "-size", size, colour, "-type", "TrueColorAlpha", "-depth", "32", "-define",
             "quantum:format=floating-point", "-compress", "zip", at("float.tif")},
            {"convert", "-size", size, "xc:rgb(10,200,30)", "-depth", "8", "-compress", "zip", at("plain.tif")},
            {"convert", "-size", size, "xc:rgb(10,200,30)", "-depth", "8", "-compress", "zip", "-define",
             "tiff:tile-geometry=16x16", at("tiled.tif")},
            // 65x65 tiles: one row and column past the tile bound.
            {"convert", "-size", "1040x1040", "xc:rgb(10,200,30)", "-depth", "8", "-compress", "zip", "-define",
             "tiff:tile-geometry=16x16", at("tiled-past.tif")},
            {"convert", "-size", size, "xc:red", at("frame.gif")},
            {"convert", "-size", size, "xc:red", at("red.png")},
            {"convert", "-size", size, "xc:blue", at("blue.png")},
            {"convert", "-size", size, "xc:rgb(10,200,30)", "heic:" + at("plain.heic")},
            {"convert", "-size", size, "xc:rgb(10,200,30)", "BMP3:" + at("plain.bmp")},
        };
        for (const auto& argv : makers) {
            if (failed = make(argv); !failed.empty()) return;
        }
        std::vector<std::string> webp{"img2webp", "-loop", "0", "-lossless"};
        webp.insert(webp.end(), {at("red.png"), at("blue.png"), "-o", at("two-frames.webp")});
        if (failed = make(webp); !failed.empty()) return;
        for (const auto& entry : fs::directory_iterator(dir.path())) files[entry.path().filename().string()] = read_bytes(entry.path());
        files["frames.webp"] = repeat_webp_frame(files["two-frames.webp"], 100);
        files["frames.gif"] = repeat_gif_frame(files["frame.gif"], 100);
        files["scans64.jpg"] = repeat_ac_scan(files["progressive.jpg"], static_cast<int>(jpeg_max_scans) - 1);
        files["scans65.jpg"] = repeat_ac_scan(files["progressive.jpg"], static_cast<int>(jpeg_max_scans));
        files["scans2000.jpg"] = repeat_ac_scan(files["progressive.jpg"], 2000);
        // HEIF and AVIF of many items, written by the fixture script beside the end-to-end test
        // from tiles ImageMagick encoded: every shape of the 512x512 canvas the table decodes,
        // at the item bound and one past it.
        const std::string script = std::string(FOLIOARK_SOURCE_DIR) + "/tests/e2e/pictures/heif_shapes.py";
        const std::vector<std::vector<std::string>> shapes{
            // name, tile, shape, rows, columns
            {"grid.avif", "tile.avif", "grid", "16", "16"},
            {"grid-past.avif", "tile.avif", "grid", "17", "16"},
            {"grid-140.avif", "tile.avif", "grid", "140", "140"},
            {"grid.heic", "tile.heic", "grid", "8", "8"},
            {"grid-one-item.avif", "tile.avif", "grid-one-item", "16", "16"},
            {"grid-one-item-144.heic", "tile.heic", "grid-one-item", "12", "12"},
            {"overlay.avif", "tile.avif", "overlay", "2", "2"},
            {"overlay-past.avif", "tile.avif", "overlay", "16", "17"},
            {"nested.avif", "tile.avif", "nested", "4", "4"},
            {"nested-past.avif", "tile.avif", "nested", "5", "5"},
            {"identity-deep.avif", "tile.avif", "identity", "3", "1"},
            {"alpha-grid.avif", "tile.avif", "alpha-grid", "15", "15"},
            {"alpha-grid-past.avif", "tile.avif", "alpha-grid", "16", "16"},
            {"items.avif", "tile.avif", "items", "32", "31"},
            {"items-past.avif", "tile.avif", "items", "32", "32"},
        };
        for (const auto& m : std::vector<std::vector<std::string>>{
                 {"convert", "-size", "32x32", "plasma:fractal", "-depth", "8", at("tile32.png")},
                 {"convert", at("tile32.png"), "avif:" + at("tile.avif")},
                 {"convert", "-size", "64x64", "plasma:fractal", "-depth", "8", at("tile64.png")},
                 {"convert", at("tile64.png"), "heic:" + at("tile.heic")},
             }) {
            if (failed = make(m); !failed.empty()) return;
        }
        for (const auto& shape : shapes) {
            if (failed = make({"python3", script, at(shape[1].c_str()), at(shape[0].c_str()), shape[2], shape[3], shape[4]});
                !failed.empty())
                return;
        }
        for (const char* name : {"tile.avif", "tile.heic"}) files[name] = read_bytes(dir.path() / name);
        for (const auto& shape : shapes) files[shape[0]] = read_bytes(dir.path() / shape[0]);
    }
};

Fixtures& fixtures() {
    static Fixtures made;
    return made;
}

// What a decode charged and kept.
struct Counted {
    std::uint64_t steps = 0;
    std::uint64_t bytes = 0;
    std::optional<DecodedImage> image;
    std::string refusal;
};

Counted decode_counted(const Bytes& bytes, DecodeLimits limits) {
    core::budget::WorkBudget budget(core::budget::limits_for_size(bytes.size()), "Picture");
    Counted out;
    try {
        out.image = decode(bytes, budget, limits);
        // A counted picture is looked at, not worked on: its decode place goes back at once, so
        // a test may keep a few on a machine whose processors give as few places.
        out.image->place.release();
    } catch (const DecodeError& e) {
        out.refusal = e.what();
    }
    out.steps = budget.spent().steps;
    out.bytes = budget.spent().bytes;
    return out;
}

// One format's costliest file and what its decode must come to.
struct Costly {
    const char* plain;   // an ordinary 8-bit picture of the same size
    const char* costly;  // the most the row lets a file make the decoder do
    // Refused (the words its text holds), or decoded into this layout.
    const char* refused_with;
    PixelLayout layout;
    // The bytes charged for the costly file over the plain file's: its own layout's width.
    double bytes_ratio;
};

// Every format of the table has its costly files here; a format declared without them fails.
const std::map<ImageFormat, std::vector<Costly>>& costly_files() {
    static const std::map<ImageFormat, std::vector<Costly>> table{
        {ImageFormat::Jpeg,
         {{"plain.jpg", "scans64.jpg", nullptr, PixelLayout::Grey8, 1.0},
          {"plain.jpg", "scans65.jpg", "scans", PixelLayout::Grey8, 0.0},
          {"plain.jpg", "scans2000.jpg", "scans", PixelLayout::Grey8, 0.0}}},
        // A 16-bit RGBA picture charges its width, but comes out no larger than an 8-bit one.
        {ImageFormat::Png,
         {{"plain.png", "rgba16.png", nullptr, PixelLayout::Rgba8, 8.0 / 3.0},
          {"plain.png", "rgba16-interlaced.png", "while decoding", PixelLayout::Rgba8, 8.0 / 3.0}}},
        {ImageFormat::Tiff, {{"plain.tif", "float.tif", "while decoding", PixelLayout::RgbaF32, 16.0 / 3.0}}},
        // A hundred frames cost one.
        {ImageFormat::Gif, {{"red.png", "frames.gif", nullptr, PixelLayout::Rgb8, 0.0}}},
        {ImageFormat::Webp, {{"red.png", "frames.webp", nullptr, PixelLayout::Rgb8, 0.0}}},
        {ImageFormat::Heif, {{"plain.png", "plain.heic", nullptr, PixelLayout::Rgb8, 1.0}}},
        {ImageFormat::Bmp, {{"plain.png", "plain.bmp", nullptr, PixelLayout::Rgb8, 4.0 / 3.0}}},
    };
    return table;
}

class DeclaredFormat : public ::testing::TestWithParam<CodecRow> {
protected:
    void SetUp() override {
        if (!fixtures().missing.empty()) FOLIOARK_PEER_MISSING(fixtures().missing);
        ASSERT_EQ(fixtures().failed, "");
    }
};

TEST_P(DeclaredFormat, CostsNoMoreThanItsRowBounds) {
    const CodecRow& row = GetParam();
    const auto found = costly_files().find(row.format);
    ASSERT_NE(found, costly_files().end()) << format_name(row.format) << " is declared without a costly file";
    DecodeLimits limits;
    limits.max_surface_bytes = rgba8_bytes;
    for (const Costly& c : found->second) {
        SCOPED_TRACE(c.costly);
        const Bytes& costly = fixtures().files.at(c.costly);
        Counted plain = decode_counted(fixtures().files.at(c.plain), limits);
        ASSERT_TRUE(plain.image) << plain.refusal;
        // A decoded picture holds a place of the image gate: freed before the next decode.
        plain.image.reset();
        const Counted counted = decode_counted(costly, limits);
        // The format is the one its bytes say, and the row the decoder took is this one.
        EXPECT_EQ(read_header(costly).format, row.format);
        if (c.refused_with) {
            EXPECT_FALSE(counted.image);
            EXPECT_NE(counted.refusal.find(c.refused_with), std::string::npos) << counted.refusal;
            // Refused before any pass is run: at most the header's charges.
            EXPECT_LE(counted.steps, blocks * row.max_passes);
            continue;
        }
        ASSERT_TRUE(counted.image) << counted.refusal;
        const DecodedImage& image = *counted.image;
        EXPECT_EQ(image.source_format, row.format);
        EXPECT_EQ(image.layout, c.layout);
        EXPECT_EQ(image.width, side);
        EXPECT_EQ(image.height, side);
        // One copy of the picture, no larger than an 8-bit RGBA one.
        EXPECT_EQ(image.pixels.size(), std::uint64_t{side} * side * bytes_per_pixel(image.layout));
        EXPECT_LE(image.pixels.size(), rgba8_bytes);
        // Work: every pass the row allows, over every block, and no more; for a picture of
        // many frames, one frame's, whatever their count.
        EXPECT_LE(counted.steps, blocks * (row.max_passes + 1));
        EXPECT_LE(static_cast<double>(counted.steps) / static_cast<double>(plain.steps), row.max_passes + 1.0);
        if (row.max_passes == 1) {
            EXPECT_LE(counted.steps, 2 * blocks);
        }
        // Bytes: the surface in the file's own layout, as wide as its samples.
        if (c.bytes_ratio > 0) {
            EXPECT_DOUBLE_EQ(static_cast<double>(counted.bytes) / static_cast<double>(plain.bytes), c.bytes_ratio);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DeclaredFormat, ::testing::ValuesIn(codec_table),
                         [](const auto& info) { return std::string(format_name(info.param.format)); });

class DecodeCost : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fixtures().missing.empty()) FOLIOARK_PEER_MISSING(fixtures().missing);
        ASSERT_EQ(fixtures().failed, "");
    }
};

// The surface limit is what narrows: at the default one a small 16-bit or float picture keeps
// its own samples.
TEST_F(DecodeCost, WideSamplesAreKeptWhereTheSurfaceFits) {
    const Counted rgba16 = decode_counted(fixtures().files.at("rgba16.png"), {});
    ASSERT_TRUE(rgba16.image) << rgba16.refusal;
    EXPECT_EQ(rgba16.image->layout, PixelLayout::Rgba16);
    const Counted floats = decode_counted(fixtures().files.at("float.tif"), {});
    ASSERT_TRUE(floats.image) << floats.refusal;
    EXPECT_EQ(floats.image->layout, PixelLayout::RgbaF32);
    EXPECT_EQ(floats.bytes, std::uint64_t{side} * side * 16);
}

// A file's pictures share its budget: a progressive JPEG of many scans spends what a read of
// the file may do, and the next picture of the same file is refused.
TEST_F(DecodeCost, ScansAreChargedToTheFilesBudget) {
    const Bytes& scans = fixtures().files.at("scans64.jpg");
    core::budget::WorkBudget budget({1ull << 40, 1u << 20, blocks * jpeg_max_scans + blocks / 2}, "EPUB");
    const DecodedImage image = decode(scans, budget);
    EXPECT_EQ(budget.spent().steps, blocks * jpeg_max_scans);
    EXPECT_THROW(decode(scans, budget), core::budget::BudgetExceeded);
}

// A tiled TIFF costs its loader a decode of every tile: the smallest tiles are charged as the
// passes they are, beside the blocks a picture of strips is charged.
TEST_F(DecodeCost, TiffTilesAreChargedAsPasses) {
    const Counted strips = decode_counted(fixtures().files.at("plain.tif"), {});
    const Counted tiles = decode_counted(fixtures().files.at("tiled.tif"), {});
    ASSERT_TRUE(strips.image) << strips.refusal;
    ASSERT_TRUE(tiles.image) << tiles.refusal;
    EXPECT_EQ(tiles.steps, strips.steps + std::uint64_t{side / 16} * (side / 16) * tiff_tile_steps);
}

// A TIFF of more tiles than the bound is refused before any is decoded.
TEST_F(DecodeCost, TiffTilesAreBoundedInNumber) {
    const Counted past = decode_counted(fixtures().files.at("tiled-past.tif"), {});
    EXPECT_FALSE(past.image);
    EXPECT_EQ(past.refusal, "TIFF of 4225 tiles, more than " + std::to_string(tiff_max_tiles));
    EXPECT_EQ(past.steps, 0u);
}

// A HEIF or AVIF picture of many items, in every shape a file can name them: the items its
// decode runs (every reference counted) are charged as set-ups besides their blocks, and a file
// past the item bound, the pixel bound or the derivation depth is refused before anything is
// decoded, its boxes read for no more steps than it has bytes. What is decoded is the picture the
// items make: a grid's cells are its tile.
TEST_F(DecodeCost, HeifItemsAreChargedAndBounded) {
    struct Shape {
        const char* file;
        std::uint64_t items;
        const char* refused_with;
        std::uint32_t side;  // of the picture decoded
    };
    const Shape shapes[] = {
        {"grid.avif", 256, nullptr, side},
        {"grid-past.avif", 0, "more than 256 items", 0},
        {"grid-140.avif", 0, "19601 items, more than 1024", 0},
        {"grid.heic", 64, nullptr, side},
        {"grid-one-item.avif", 256, nullptr, side},
        {"grid-one-item-144.heic", 144, nullptr, 64 * 12},
        // The container library composites a few layers at most.
        {"overlay.avif", 4, nullptr, 64},
        {"overlay-past.avif", 0, "more than 256 items", 0},
        {"nested.avif", 256, nullptr, side},
        {"nested-past.avif", 0, "more than 256 items", 0},
        {"identity-deep.avif", 0, "deep", 0},
        // One tile, and its alpha a grid of 225 references to another.
        {"alpha-grid.avif", 226, nullptr, 32},
        {"alpha-grid-past.avif", 0, "more than 256 items", 0},
        // One tile shown beside hidden ones: the file's items count, decoded or not.
        {"items.avif", 1, nullptr, 32},
        {"items-past.avif", 0, "1025 items, more than 1024", 0},
    };
    const Counted tile = decode_counted(fixtures().files.at("tile.avif"), {});
    ASSERT_TRUE(tile.image) << tile.refusal;
    const Counted plain = decode_counted(fixtures().files.at("plain.png"), {});
    ASSERT_TRUE(plain.image) << plain.refusal;
    for (const Shape& c : shapes) {
        SCOPED_TRACE(c.file);
        const Bytes& bytes = fixtures().files.at(c.file);
        EXPECT_EQ(picture_format(bytes), ImageFormat::Heif);
        const Counted counted = decode_counted(bytes, {});
        if (c.refused_with) {
            EXPECT_FALSE(counted.image);
            EXPECT_NE(counted.refusal.find(c.refused_with), std::string::npos) << counted.refusal;
            EXPECT_LE(counted.steps, bytes.size()) << "more steps than reading the boxes takes";
            continue;
        }
        ASSERT_TRUE(counted.image) << counted.refusal;
        EXPECT_EQ(read_header(bytes).format, ImageFormat::Heif);
        core::budget::WorkBudget budget(core::budget::limits_for_size(bytes.size()), "Picture");
        EXPECT_EQ(read_heif_plan(bytes, default_max_pixels, budget).coded_decodes, c.items);
        EXPECT_EQ(counted.image->width, c.side);
        EXPECT_EQ(counted.image->height, c.side);
        // Each item a set-up, besides the blocks of the items and the canvases they fill.
        EXPECT_GE(counted.steps, c.items * heif_item_steps);
        EXPECT_LE(counted.steps, c.items * heif_item_steps + 3 * plain.steps + bytes.size());
        if (std::string_view(c.file).ends_with(".avif") && c.side == side) {
            // The first cell and the last are the tile, as its own decode gives it.
            const DecodedImage& whole = *counted.image;
            const DecodedImage& one = *tile.image;
            ASSERT_EQ(whole.layout, one.layout);
            const std::size_t px = bytes_per_pixel(one.layout);
            for (const std::uint32_t at : {0u, side - one.width}) {
                for (std::uint32_t y = 0; y < one.height; ++y) {
                    const auto* row = whole.pixels.data() + ((std::size_t{at} + y) * whole.width + at) * px;
                    ASSERT_TRUE(std::equal(row, row + one.width * px, one.pixels.data() + std::size_t{y} * one.width * px))
                        << "cell at " << at << ", row " << y;
                }
            }
        }
    }
}

// Our codecs give the very pixels the container library's own give: the image library's command
// reads the file through them, in a process of its own.
TEST_F(DecodeCost, HeifPixelsAreTheLibrarysOwn) {
    if (!tool_present("vips")) FOLIOARK_PEER_MISSING("vips is not installed (scripts/setup installs libvips-tools)");
    for (const char* name : {"tile.avif", "tile.heic", "plain.heic", "grid.heic", "grid.avif"}) {
        SCOPED_TRACE(name);
        const Counted ours = decode_counted(fixtures().files.at(name), {});
        ASSERT_TRUE(ours.image) << ours.refusal;
        ASSERT_EQ(ours.image->layout, PixelLayout::Rgb8);
        const auto raw = fixtures().dir.path() / (std::string(name) + ".raw");
        ASSERT_EQ(make({"vips", "rawsave", (fixtures().dir.path() / name).string(), raw.string()}), "");
        EXPECT_EQ(read_bytes(raw), ours.image->pixels);
    }    // A picture of 10 bits a sample keeps them, brought to 16 (the library's command shifts them
    // up without filling the low bits: the top ten are the same).
    const auto at = [](const std::string& name) { return (fixtures().dir.path() / name).string(); };
    ASSERT_EQ(make({"convert", "-size", "64x64", "gradient:navy-gold", "-depth", "16", at("wide.png")}), "");
    ASSERT_EQ(make({"vips", "copy", at("wide.png"), at("wide.heic") + "[bitdepth=10]"}), "");
    ASSERT_EQ(make({"vips", "rawsave", at("wide.heic"), at("wide.raw")}), "");
    const Counted wide = decode_counted(read_bytes(at("wide.heic")), {});
    ASSERT_TRUE(wide.image) << wide.refusal;
    EXPECT_EQ(wide.image->layout, PixelLayout::Rgb16);
    const Bytes theirs = read_bytes(at("wide.raw"));
    ASSERT_EQ(theirs.size(), wide.image->pixels.size());
    for (std::size_t i = 0; i + 1 < theirs.size(); i += 2) {
        const unsigned mine = wide.image->pixels[i] | (unsigned{wide.image->pixels[i + 1]} << 8);
        const unsigned library = theirs[i] | (unsigned{theirs[i + 1]} << 8);
        ASSERT_EQ(mine >> 6, library >> 6) << "sample " << i / 2;
    }
}

// The threads of the process while a picture is decoded on one of its own, for every costly file
// of every declared format and the HEIF and AVIF pictures of many items: the libraries add none
// (the AV1 codec would start one for each core, for every tile).
TEST_F(DecodeCost, ADecodeStartsNoThreads) {
    const auto threads = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
        return n;
    };
    std::vector<std::string> names{"grid.avif", "grid.heic", "alpha-grid.avif", "nested.avif"};
    for (const CodecRow& row : codec_table) {
        for (const Costly& c : costly_files().at(row.format)) {
            if (!c.refused_with) names.push_back(c.costly);
        }
    }
    DecodeLimits limits;
    limits.max_surface_bytes = rgba8_bytes;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const Bytes& bytes = fixtures().files.at(name);
        // Once first, so that the libraries are loaded and whatever they keep is there.
        ASSERT_TRUE(decode_counted(bytes, limits).image);
        // The most threads the process had during one decode, over those it had before.
        const auto added_during_a_decode = [&] {
            std::atomic<bool> go{false}, done{false};
            bool decoded = false;
            std::thread worker([&] {
                while (!go.load()) std::this_thread::yield();
                decoded = decode_counted(bytes, limits).image.has_value();
                done.store(true);
            });
            const std::size_t before = threads();
            go.store(true);
            std::size_t most = before;
            std::size_t samples = 0;
            while (!done.load()) {
                most = std::max(most, threads());
                ++samples;
            }
            worker.join();
            EXPECT_TRUE(decoded);
            EXPECT_GT(samples, 0u);
            return most - std::min(most, before);
        };
        // A library that starts threads does so at every decode; a thread the process starts
        // for something else once (the runtime's own, at a loaded moment) is not the decode's.
        std::size_t added = added_during_a_decode();
        if (added > 0) added = std::min(added, added_during_a_decode());
        EXPECT_EQ(added, 0u) << "threads added during the decode";
    }
}

// Once its requester is gone, a decode of many items stops at the next item: asked after each,
// it is told to stop after the tenth and runs no further.
TEST_F(DecodeCost, AHeifDecodeStopsBetweenItems) {
    static int asked = 0;
    for (const char* name : {"grid.avif", "grid.heic"}) {
        SCOPED_TRACE(name);
        asked = 0;
        runtime::detail::file_work_stop_wanted = [] { return ++asked > 10; };
        bool stopped = false;
        try {
            (void)decode(fixtures().files.at(name));
        } catch (const runtime::FileWorkStop&) {
            stopped = true;
        }
        runtime::detail::file_work_stop_wanted = nullptr;
        EXPECT_TRUE(stopped);
        EXPECT_EQ(asked, 11);
    }
}

// The codecs hold a decode to its plan, whatever the container library would go on to decode: no
// more items than the plan counts, no frame larger than its largest item.
TEST_F(DecodeCost, TheCodecsHoldADecodeToItsPlan) {
    for (const char* name : {"grid.avif", "grid.heic"}) {
        SCOPED_TRACE(name);
        const Bytes& bytes = fixtures().files.at(name);
        core::budget::WorkBudget budget(core::budget::limits_for_size(bytes.size()), "Picture");
        const HeifPlan plan = read_heif_plan(bytes, default_max_pixels, budget);
        HeifPlan fewer = plan;
        fewer.coded_decodes = 10;
        try {
            (void)HeifPicture::open(bytes, fewer).decode(false);
            ADD_FAILURE() << "decoded past its plan";
        } catch (const DecodeError& e) {
            EXPECT_NE(std::string(e.what()).find("more items than its boxes declare"), std::string::npos) << e.what();
        }
        HeifPlan smaller = plan;
        smaller.largest_item_pixels = 16 * 16;
        EXPECT_THROW((void)HeifPicture::open(bytes, smaller).decode(false), DecodeError);
        EXPECT_EQ(HeifPicture::open(bytes, plan).decode(false).width, side);
    }
}

// Whether an entry is a picture, and of which format, is told by its leading bytes alone,
// whatever it is named: every fixture by its own bytes, and the leading bytes only.
TEST_F(DecodeCost, APictureIsToldByItsLeadingBytes) {
    const std::vector<std::pair<const char*, ImageFormat>> pictures{
        {"plain.jpg", ImageFormat::Jpeg},  {"progressive.jpg", ImageFormat::Jpeg}, {"plain.png", ImageFormat::Png},
        {"plain.tif", ImageFormat::Tiff},  {"tiled.tif", ImageFormat::Tiff},      {"frame.gif", ImageFormat::Gif},
        {"frames.webp", ImageFormat::Webp}, {"plain.heic", ImageFormat::Heif},    {"plain.bmp", ImageFormat::Bmp}};
    for (const auto& [name, format] : pictures) {
        const Bytes& bytes = fixtures().files.at(name);
        const auto leading = std::span(bytes).first(std::min(bytes.size(), picture_signature_bytes));
        EXPECT_EQ(picture_format(leading), format) << name;
        EXPECT_EQ(read_header(bytes).format, format) << name << ": the decoder agrees";
    }
    const auto text = [](std::string_view t) { return Bytes(t.begin(), t.end()); };
    for (const Bytes& other : {text(""), text("not a picture"), text("%PDF-1.7\n"), text("<?xml version=\"1.0\"?>"),
                               text("PK\x03\x04"), text("BM"), Bytes{0xFF, 0xD8}, Bytes{'I', 'I', 0x2B, 0x00}}) {
        EXPECT_FALSE(picture_format(other).has_value()) << std::string(other.begin(), other.end());
    }
}

// Once the requester is gone, a decode stops at the next pass or strip rather than running to
// the end: asked again after its first answer, the decoder is told to stop and does.
class RequesterGone : public DecodeCost, public ::testing::WithParamInterface<const char*> {
protected:
    static inline int asked = 0;
    static bool gone_after_first() { return ++asked > 1; }
    void TearDown() override { runtime::detail::file_work_stop_wanted = nullptr; }
};

TEST_P(RequesterGone, StopsTheDecodeMidWay) {
    const Bytes& bytes = fixtures().files.at(GetParam());
    // The header is read while the requester is there.
    (void)read_header(bytes);
    asked = 0;
    runtime::detail::file_work_stop_wanted = gone_after_first;
    DecodeLimits limits;
    limits.max_surface_bytes = rgba8_bytes;
    bool stopped = false;
    try {
        (void)decode(bytes, limits);
    } catch (const runtime::FileWorkStop&) {
        stopped = true;
    }
    EXPECT_TRUE(stopped);
    // Told once: it did not ask its way through the rest of the picture.
    EXPECT_EQ(asked, 2);
}

INSTANTIATE_TEST_SUITE_P(Files, RequesterGone,
                         ::testing::Values("plain.jpg", "scans64.jpg", "rgba16.png", "plain.tif", "frames.gif",
                                           "frames.webp", "plain.heic", "grid.avif", "grid.heic"));

// libjpeg itself stops at the scan past the limit and when the requester is gone, for a file
// handed to it without the markers' count.
TEST_F(DecodeCost, TheJpegDecoderWatchesItsOwnProgress) {
    DecodeLimits limits;
    EXPECT_THROW(decode_jpeg_plain(fixtures().files.at("scans65.jpg"), limits), DecodeError);
    runtime::detail::file_work_stop_wanted = [] { return true; };
    EXPECT_THROW(decode_jpeg_plain(fixtures().files.at("plain.jpg"), limits), runtime::FileWorkStop);
    runtime::detail::file_work_stop_wanted = nullptr;
    EXPECT_TRUE(decode_jpeg_plain(fixtures().files.at("scans64.jpg"), limits));
}

// The structure read from the markers alone: what the decoder will be made to do.
TEST_F(DecodeCost, JpegMarkersGiveScansBlocksAndHeldCoefficients) {
    const auto plain = read_jpeg_structure(fixtures().files.at("plain.jpg"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->scans, 1u);
    EXPECT_FALSE(plain->progressive);
    EXPECT_EQ(plain->scan_blocks, blocks);
    EXPECT_EQ(plain->held_bytes, 0u);
    const auto many = read_jpeg_structure(fixtures().files.at("scans2000.jpg"));
    ASSERT_TRUE(many);
    EXPECT_EQ(many->scans, 2001u);
    EXPECT_TRUE(many->progressive);
    EXPECT_EQ(many->scan_blocks, blocks * 2001);
    EXPECT_EQ(many->held_bytes, blocks * 64 * 2);
}

}  // namespace
}  // namespace folioark::media::image
