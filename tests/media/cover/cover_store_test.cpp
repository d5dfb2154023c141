// The cover storage pipeline: the sizing rules, the resampler, and covers, thumbnails and
// author photos made from real pictures, written to a real local store and read back and
// checked with ImageMagick's identify and libwebp's webpinfo.

#include "media/cover/cover_store.hpp"

#include "core/blob/file_hash.hpp"
#include "core/blob/object_key.hpp"
#include "core/blob/recorded_object.hpp"
#include "core/repository/stored_object.hpp"
#include "core/error/api_error.hpp"
#include "media/fixture_path.hpp"
#include "media/log_capture.hpp"
#include "media/cover/cover.hpp"
#include "media/cover/resample.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/runtime/places.hpp"
#include "support/fresh_catalogue.hpp"

#include <tuple>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>
#include <random>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace folioark::media::cover {
namespace {

namespace fs = std::filesystem;
using core::ApiError;
using core::ApiErrorKind;

TEST(CoverSizing, FitWithin) {
    struct Case {
        Size image, bound;
        std::optional<Size> expected;
    };
    // No value means that the picture already fits, and a smaller one such as 600x800 is not
    // enlarged. Otherwise the side that exceeds its bound the most sets the scale and the other
    // side is rounded: for 1001x1500, 1500 * 1000 / 1001 is 1498.5015, which gives 1499, and for
    // 1200x1600, 1600 * 1000 / 1200 is 1333.3, which gives 1333.
    const Case cases[] = {
        {{1000, 1500}, {1000, 1500}, std::nullopt},
        {{1001, 1500}, {1000, 1500}, Size{1000, 1499}},
        {{1200, 1600}, {1000, 1500}, Size{1000, 1333}},
        {{4000, 3000}, {1000, 1500}, Size{1000, 750}},
        {{600, 800}, {1000, 1500}, std::nullopt},
        {{800, 600}, {400, 600}, Size{400, 300}},
        {{400, 600}, {400, 600}, std::nullopt},
        {{100000, 1}, {1000, 1500}, Size{1000, 1}},  // never below one pixel
        {{1, 100000}, {1000, 1500}, Size{1, 1500}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fit_within(c.image, c.bound), c.expected) << c.image.width << "x" << c.image.height;
    }
}

TEST(CoverSizing, FillAndCrop) {
    struct Case {
        Size image, target, scaled;
        std::uint32_t x, y;
    };
    // The picture is scaled until it covers the target, and x and y place a centred window in it
    // with halves dropped. For 1000x1500 the larger ratio is 250 / 1000, which gives 250x375; the
    // 25 spare rows put the window at 12. In the last row the ratio is 250, so the height becomes
    // 2500000 and y is (2500000 - 350) / 2 = 1249825.
    const Case cases[] = {
        {{100, 100}, {250, 350}, {350, 350}, 50, 0},
        {{1000, 1500}, {250, 350}, {250, 375}, 0, 12},
        {{1200, 1600}, {250, 350}, {263, 350}, 6, 0},  // 262.5 rounds up
        {{250, 350}, {250, 350}, {250, 350}, 0, 0},
        {{1000, 1000}, {200, 300}, {300, 300}, 50, 0},
        {{1, 10000}, {250, 350}, {250, 2500000}, 0, 1249825},
    };
    for (const auto& c : cases) {
        auto r = fill_and_crop(c.image, c.target);
        EXPECT_EQ(r.scaled, c.scaled) << c.image.width << "x" << c.image.height;
        EXPECT_EQ(r.x, c.x) << c.image.width << "x" << c.image.height;
        EXPECT_EQ(r.y, c.y) << c.image.width << "x" << c.image.height;
    }
}

// A raster of one colour in any layout; values are given in 0..1.
Raster flat(std::uint32_t w, std::uint32_t h, std::uint8_t channels, Raster::Depth depth, float value) {
    Raster r{w, h, channels, depth, {}};
    // Widening the first factor makes the whole product run in size_t, so it cannot wrap in 32
    // bits.
    const std::size_t samples = std::size_t{w} * h * channels;
    switch (depth) {
    case Raster::Depth::U8:
        r.data.assign(samples, static_cast<std::uint8_t>(value * 255));
        break;
    case Raster::Depth::U16: {
        r.data.resize(samples * 2);
        auto v = static_cast<std::uint16_t>(value * 65535);
        // The raster keeps its samples as plain bytes, so wider samples are copied in. Writing
        // through a cast pointer would break the aliasing rules of the language.
        for (std::size_t i = 0; i < samples; ++i) std::memcpy(r.data.data() + i * 2, &v, 2);
        break;
    }
    case Raster::Depth::F32:
        r.data.resize(samples * 4);
        for (std::size_t i = 0; i < samples; ++i) std::memcpy(r.data.data() + i * 4, &value, 4);
        break;
    }
    return r;
}

TEST(CoverResample, KeepsTheLayoutAndAFlatColour) {
    for (auto depth : {Raster::Depth::U8, Raster::Depth::U16, Raster::Depth::F32}) {
        for (std::uint8_t channels = 1; channels <= 4; ++channels) {
            auto in = flat(37, 91, channels, depth, 0.6f);
            // From 37x91 these targets shrink the picture, enlarge it, and reduce it to a single
            // pixel.
            for (Size target : {Size{10, 30}, Size{250, 350}, Size{1, 1}}) {
                auto out = fill_crop(view_of(in), target);
                ASSERT_EQ(out.width, target.width);
                ASSERT_EQ(out.height, target.height);
                EXPECT_EQ(out.channels, channels);
                EXPECT_EQ(out.depth, depth);
                // Normalised weights: a flat picture stays flat, whatever the scale.
                auto flat_out = flat(target.width, target.height, channels, depth, 0.6f);
                // Float samples keep the small rounding error of the weighted sum and need a
                // tolerance. In the integer depths that error disappears when the sum is rounded,
                // so the bytes have to be equal.
                if (depth == Raster::Depth::F32) {
                    for (std::size_t i = 0; i < out.data.size(); i += 4) {
                        float a, b;
                        std::memcpy(&a, out.data.data() + i, 4);
                        std::memcpy(&b, flat_out.data.data() + i, 4);
                        ASSERT_NEAR(a, b, 1e-4);
                    }
                } else {
                    EXPECT_EQ(out.data, flat_out.data) << int(channels) << " channels, depth " << int(depth);
                }
            }
        }
    }
}

TEST(CoverResample, ExactSizeIsCopiedAndAWindowIsCut) {
    Raster in = Raster::rgb8(250, 350);
    // Samples rise by 7 and wrap at 256. A step of one column changes a sample by 21 and a step of
    // one row by 130, so a result shifted by either would not pass.
    for (std::size_t i = 0; i < in.data.size(); ++i) in.data[i] = static_cast<std::uint8_t>(i * 7);
    // The picture already has the target size, so the output must be the input byte for byte.
    EXPECT_EQ(fill_crop(view_of(in), {250, 350}).data, in.data);
    // Cutting a window out of an unscaled picture gives exactly its pixels.
    auto window = resample_lanczos3(view_of(in), {250, 350}, 10, 20, {5, 3});
    for (std::uint32_t y = 0; y < 3; ++y) {
        for (std::uint32_t x = 0; x < 5; ++x) {
            for (int c = 0; c < 3; ++c) {
                // Window pixel (x, y) is source pixel (10 + x, 20 + y). The window has rows of 5
                // pixels and the source rows of 250, with three bytes to a pixel.
                EXPECT_EQ(window.data[(y * 5 + x) * 3 + c], in.data[((20 + y) * 250 + 10 + x) * 3 + c]);
            }
        }
    }
    // Columns 249 and 250 are asked for, but the last one is 249. The call throws and does not
    // read past the row.
    EXPECT_THROW(resample_lanczos3(view_of(in), {250, 350}, 249, 0, {2, 1}), std::invalid_argument);
}

TEST(CoverResample, HalvingAStripedPictureAveragesTheStripes) {
    // Columns alternate black and white; halved, every column is mid grey (the Lanczos lobes
    // of a two-to-one reduction cancel on such a pattern up to rounding).
    Raster in{64, 8, 1, Raster::Depth::U8, std::vector<std::uint8_t>(64 * 8)};
    for (std::uint32_t y = 0; y < 8; ++y)
        for (std::uint32_t x = 0; x < 64; ++x) in.data[y * 64 + x] = (x % 2) ? 255 : 0;
    auto out = resample_lanczos3(view_of(in), {32, 8}, 0, 0, {32, 8});
    // When halving, the filter reaches 6 source columns to each side, which is 3 output columns.
    // Nearer the edge some of its taps are cut off and the stripes no longer cancel, so the outer
    // 4 columns are left out. The rows are all alike, so checking row 3 is enough.
    for (std::uint32_t x = 4; x < 28; ++x) EXPECT_NEAR(out.data[3 * 32 + x], 128, 2) << x;
}

// The resampler written out as its definition: for each output sample, the two-dimensional
// sum of source samples times the normalised Lanczos3 weights of its row and of its column, in
// double precision. The resampler sums in float and in its own order; it may differ by one.
std::vector<double> lanczos_weights(std::uint32_t in, std::uint32_t out, std::uint32_t index, std::uint32_t& first) {
    // Shrinking widens the filter so that it covers the source samples that are merged into one.
    // For 900 rows to 375 the scale is 0.4167 and widen is 2.4, a reach of 7.2 rows to each side.
    // When enlarging, widen stays at 1.
    const double scale = static_cast<double>(out) / in;
    const double widen = std::max(1.0, 1.0 / scale);
    // Pixel centres lie at half positions in both pictures. With the scale above, output row 0 has
    // its centre at 0.5 / 0.4167 = 1.2 in the source.
    const double centre = (index + 0.5) / scale;
    // The taps are the half-open range lo to hi, cut to the picture. For the centre 1.2 and the
    // reach 7.2, floor(-5.5) is -6 and becomes 0, and floor(8.9) is 8, so rows 0 to 7 take part.
    const auto lo = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(centre - 3 * widen + 0.5)));
    const auto hi = std::min<std::int64_t>(in, static_cast<std::int64_t>(std::floor(centre + 3 * widen + 0.5)));
    std::vector<double> w;
    double total = 0;
    for (std::int64_t s = lo; s < hi; ++s) {
        const double x = std::fabs((s + 0.5 - centre) / widen);
        // At x = 0 the formula would be 0 / 0, and its limit there is 1. From 3 outwards the
        // filter is zero.
        const double v = x < 1e-12 ? 1.0 : x >= 3 ? 0.0 : 3 * std::sin(M_PI * x) * std::sin(M_PI * x / 3) / (M_PI * M_PI * x * x);
        w.push_back(v);
        total += v;
    }
    // Dividing by the total makes the weights add up to 1, also at the edges where taps were cut
    // off. Without this a flat picture would change its brightness there.
    for (double& v : w) v /= total;
    // Tells the caller which source index the first weight belongs to.
    first = static_cast<std::uint32_t>(lo);
    return w;
}

TEST(CoverResample, MatchesTheTwoDimensionalSumWithinOneLevel) {
    // A noisy picture with edges: every tap matters.
    std::mt19937 random(7);
    struct Case {
        Size in;
        Size scaled;
        std::uint32_t x, y;
        Size window;
    };
    // The first two rows carry the numbers that centre cropping gives for a 250x350 target: 375 -
    // 350 leaves 25 and so 12, and 376 - 350 leaves 26 and so 13.
    const Case cases[] = {
        {{600, 900}, {250, 375}, 0, 12, {250, 350}},  // a cover's thumbnail
        {{300, 451}, {250, 376}, 0, 13, {250, 350}},  // the same from a picture decoded shrunk
        {{90, 60}, {40, 27}, 5, 3, {20, 20}},         // a window off both edges
        {{20, 30}, {50, 75}, 0, 0, {50, 75}},         // enlarged
    };
    for (std::uint8_t channels : {1, 3, 4}) {
        for (const Case& c : cases) {
            Raster in{c.in.width, c.in.height, channels, Raster::Depth::U8, {}};
            in.data.resize(std::size_t{c.in.width} * c.in.height * channels);
            for (std::size_t i = 0; i < in.data.size(); ++i) {
                // Dividing by the channels gives the pixel index, so the samples of one pixel fall
                // in the same band. Of each 97 pixels, 40 are dark (0 to 63) and 57 are bright
                // (160 to 255), which makes hard edges. No tested width is a multiple of 97, so
                // the edges move from row to row.
                in.data[i] = static_cast<std::uint8_t>((i / channels) % 97 < 40 ? random() % 64 : 160 + random() % 96);
            }
            const Raster out = resample_lanczos3(view_of(in), c.scaled, c.x, c.y, c.window);
            int worst = 0;
            for (std::uint32_t y = 0; y < c.window.height; ++y) {
                std::uint32_t top = 0;
                // The offset of the window is added first, because the weights belong to positions
                // in the whole scaled picture and not in the window.
                const auto wy = lanczos_weights(c.in.height, c.scaled.height, c.y + y, top);
                for (std::uint32_t x = 0; x < c.window.width; ++x) {
                    std::uint32_t left = 0;
                    const auto wx = lanczos_weights(c.in.width, c.scaled.width, c.x + x, left);
                    for (std::uint8_t k = 0; k < channels; ++k) {
                        double sum = 0;
                        for (std::size_t j = 0; j < wy.size(); ++j) {
                            for (std::size_t i = 0; i < wx.size(); ++i) {
                                // top and left are the source positions of the first weights, so j
                                // and i count onward from there. The product of a row weight and a
                                // column weight is the two-dimensional weight.
                                sum += wy[j] * wx[i] * in.data[((top + j) * c.in.width + left + i) * channels + k];
                            }
                        }
                        // The filter has negative lobes, so next to a hard edge the sum can fall
                        // below 0 or rise above 255 and has to be clamped like the stored byte.
                        const int expected = static_cast<int>(std::clamp(std::lround(sum), 0L, 255L));
                        const int got = out.data[(std::size_t{y} * c.window.width + x) * channels + k];
                        // Just the largest difference is kept, so a bad case reports once and not
                        // once per sample.
                        worst = std::max(worst, std::abs(got - expected));
                    }
                }
            }
            EXPECT_LE(worst, 1) << c.in.width << "x" << c.in.height << " to " << c.scaled.width << "x" << c.scaled.height
                                << ", " << int(channels) << " channels";
        }
    }
}

TEST(CoverPipeline, ThePlacesAreTheRowsOfTheTable) {
    const auto cpus = runtime::available_cpus();
    // There are two places per processor, held between 2 and 32: one processor gives 2, four give
    // 8 and sixty-four give 32. A processor count of 0 gives 8.
    EXPECT_EQ(pipeline_places().rules().places, cpus == 0 ? 8u : std::clamp<std::size_t>(2 * cpus, 2, 32));
    EXPECT_EQ(pipeline_places().rules().places, runtime::place_row(runtime::Place::CoverPipeline).whole);
    // Repeated calls must return the same object. With separate ones, each caller would count
    // against its own limit.
    EXPECT_EQ(&pipeline_places(), &pipeline_places());
}

// A book and its audiobook share an id and a folder, so the audiobook_ prefix alone keeps their
// pictures apart. For authors the photo and the thumbnail share a folder and differ by the _thumb
// suffix.
TEST(CoverPipeline, ObjectKeys) {
    EXPECT_EQ(book_cover_key(42, "jpg"), "covers/42.jpg");
    EXPECT_EQ(book_thumbnail_key(42, "webp"), "thumbnails/42.webp");
    EXPECT_EQ(audiobook_cover_key(42, "jpg"), "covers/audiobook_42.jpg");
    EXPECT_EQ(audiobook_thumbnail_key(42, "webp"), "thumbnails/audiobook_42.webp");
    EXPECT_EQ(author_photo_key(7, "jpg"), "authors/7.jpg");
    EXPECT_EQ(author_thumbnail_key(7, "webp"), "authors/7_thumb.webp");
    EXPECT_EQ(book_cover_key(-3, "jpg"), "covers/-3.jpg");
}

// Joins the error output to the normal output, so a failing tool's complaint ends up in the
// exception text. A non-zero exit status throws, so callers can compare the returned text
// directly.
std::string shell(const std::string& command) {
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) throw std::runtime_error("popen failed");
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // Waits for the command to end and gives its status, which is not known before that.
    int status = pclose(p);
    if (status != 0) throw std::runtime_error(command + ": " + out);
    return out;
}

// Gives each test its own store, cache and migrated database under one directory that is removed
// afterwards. Tests name a picture by its layout key, such as covers/42.jpg, while a save writes
// it under a version of that key, so the reading helpers go through version_of. Saving does not
// record anything in the database: a test that needs the records calls keep(), and one that needs
// the book's hashes calls book_row().
class CoverStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir);
        store = core::blob::open_local_store(dir / "store", dir / "cache", {});
        db.emplace(run(core::db::Database::connect(::folioark::testing::fresh_catalogue(dir / "folioark.db"))));
        run(db->run_migrations());
    }

    // A book row with these cover hashes, as a save's caller leaves it.
    void book_row(std::int64_t id, std::optional<std::string> cover, std::optional<std::string> audiobook_cover) {
        // The library and its path are the same for each book row, so OR IGNORE lets a second call
        // in one test pass. They come first because the book row refers to both ids.
        run(db->write([&](core::db::Connection& c) {
            c.execute("INSERT OR IGNORE INTO library (id, name, icon) VALUES (1, 'Books', 'book')");
            c.execute("INSERT OR IGNORE INTO library_path (id, library_id, path) VALUES (1, 1, '/books')");
            c.execute("INSERT INTO book (id, library_id, library_path_id, book_cover_hash, audiobook_cover_hash) "
                      "VALUES (?, 1, 1, ?, ?)",
                      id, cover, audiobook_cover);
        }));
    }
    // Records what a save wrote, as its caller does with its rows.
    void keep(const std::vector<core::blob::StoredRecord>& records) {
        // Until this has run, find_record has nothing for the picture and version_of has to search
        // the store.
        run(db->write([&](core::db::Connection& c) { core::repository::stored_object::put_all(c, records); }));
    }
    void TearDown() override {
        // With an error code, remove_all reports a failed cleanup quietly and does not throw out
        // of the teardown.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    template <class T>
    T run(runtime::Task<T> task) {
        // Blocks the test until the task has ended. An exception from the task comes out here,
        // which the tests for failed saves rely on.
        return rt.block_on(std::move(task));
    }

    image::DecodedImage decode(const std::string& name) {
        auto bytes = test::read_file(test::fixture("cover/" + name));
        return image::decode(bytes);
    }

    // The stored object written to a file, for the outside tools.
    // A picture is named by its layout key and written under a version of it: the version its
    // record serves, else the one version the store holds.
    std::string version_of(const std::string& name) {
        // The record is asked first. Without one, the folder is listed, here "covers/" for
        // "covers/61.jpg", and each location is turned back into its layout name to find the
        // match. Two versions without a record are a test failure, since nothing says which one
        // counts. With no version the plain name is returned, and stored() then asks for a key
        // that is not there.
        if (const auto record = run(folioark::core::blob::find_record(*db, name))) return record->key;
        std::vector<std::string> versions;
        auto listing = store->list_prefix(name.substr(0, name.rfind('/') + 1));
        while (auto item = run(listing.next())) {
            if (folioark::core::blob::name_of_version_key(item->location) == name) versions.push_back(item->location);
        }
        EXPECT_LE(versions.size(), 1u) << name;
        return versions.empty() ? name : versions.front();
    }
    bool stored(const std::string& name) { return run(store->exists(version_of(name))); }
    fs::path fetch(const std::string& name) {
        const std::string key = version_of(name);
        auto bytes = run(folioark::core::blob::Unrecorded::get_bytes(*store, key, std::uint64_t{1} << 32));
        // The running number keeps two fetches of one key in separate files. The end of the key is
        // kept, and with it the extension.
        auto path = dir / ("fetched-" + std::to_string(fetched++) + "-" + fs::path(key).filename().string());
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before an outside tool opens it.
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    // "JPEG 1000 1333 sRGB"
    std::string identify(const std::string& key) {
        // The single quotes keep the shell from interpreting the format text.
        return shell("identify -format '%m %w %h %[colorspace]' " + fetch(key).string());
    }
    // Checks a lossless WebP without metadata chunks and returns "width x height".
    std::string webp(const std::string& key) {
        auto info = shell("webpinfo " + fetch(key).string());
        // VP8L is the chunk of a lossless WebP.
        EXPECT_NE(info.find("Chunk VP8L"), std::string::npos) << info;
        EXPECT_NE(info.find("No error detected."), std::string::npos) << info;
        // The blank in "Chunk VP8 " matters: without it the search would also find the VP8L chunk
        // that is required above.
        for (const char* chunk : {"Chunk VP8 ", "Chunk ICCP", "Chunk EXIF", "Chunk XMP", "Chunk VP8X"}) {
            EXPECT_EQ(info.find(chunk), std::string::npos) << chunk << "\n" << info;
        }
        auto number_after = [&](const std::string& label) {
            auto at = info.find(label);
            // stoul skips the blanks after the label and stops at the first character that is no
            // digit. If the label is not found, the result is "?", so the size comparison fails
            // with readable text and no exception.
            return at == std::string::npos ? std::string("?") : std::to_string(std::stoul(info.substr(at + label.size())));
        };
        return number_after("Width:") + "x" + number_after("Height:");
    }

    // Declared first and so destroyed last: the store and the database are gone before the runtime
    // they were used with.
    runtime::Runtime rt{2};
    // The random part of the name keeps tests that run at the same time out of each other's files.
    fs::path dir = fs::temp_directory_path() / ("folioark-cover-" + crypto::uuid_v4());
    core::blob::BlobStoreHandle store;
    // Optional, because a database exists only once SetUp has run the connecting task.
    std::optional<core::db::Database> db;
    int fetched = 0;
};

TEST_F(CoverStoreTest, CoversAndThumbnailsFromRealPictures) {
    struct Case {
        const char* file;
        const char* cover;  // "width height" of the stored cover
    };
    const Case cases[] = {
        {"cover-1200x1600.jpg", "1000 1333"},
        {"alpha-100x100.png", "100 100"},
        {"wide-4000x3000.webp", "1000 750"},
        {"cmyk-1001x1500.jpg", "1000 1499"},
    };
    std::int64_t book = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Counted up before use, so the four pictures are books 41 to 44. The check after the loop
        // relies on the CMYK picture being number 44, so a row added before it would change that.
        ++book;
        auto picture = decode(c.file);
        auto hash = run(save_book_cover(*store, book, picture)).hash;
        // The thumbnail is made from the decoded picture, not from the stored cover.
        run(save_book_thumbnail(*store, book, picture, "cover hash"));

        EXPECT_EQ(identify(book_cover_key(book, "jpg")), std::string("JPEG ") + c.cover + " sRGB");
        std::string cover_size = c.cover;
        // "1000 1333" becomes "1000x1333", the form webp() returns, since both formats must have
        // the same size.
        cover_size.replace(cover_size.find(' '), 1, "x");
        EXPECT_EQ(webp(book_cover_key(book, "webp")), cover_size);
        EXPECT_EQ(identify(book_thumbnail_key(book, "jpg")), "JPEG 250 350 sRGB");
        EXPECT_EQ(webp(book_thumbnail_key(book, "webp")), "250x350");
        // The hash is the stored JPEG's, byte for byte.
        EXPECT_EQ(hash, core::blob::sha256_hex(run(folioark::core::blob::Unrecorded::get_bytes(*store, version_of(book_cover_key(book, "jpg")), std::uint64_t{1} << 32))));
        // A SHA-256 is 32 bytes, written as 64 hex digits.
        EXPECT_EQ(hash.size(), 64u);
    }
    // The CMYK picture came out red, not inverted or dark.
    auto stored = run(folioark::core::blob::Unrecorded::get_bytes(*store, version_of(book_thumbnail_key(44, "jpg")), std::uint64_t{1} << 32));
    auto thumb = image::decode(std::span(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()));
    ASSERT_EQ(thumb.layout, image::PixelLayout::Rgb8);
    // The middle of the 250x350 thumbnail: row 175, column 125, three bytes per pixel.
    const std::uint8_t* px = thumb.pixels.data() + (175 * 250 + 125) * 3;
    // The wide limits leave room for the conversion from CMYK and for JPEG loss. An inverted or
    // dark picture would still miss them.
    EXPECT_GT(px[0], 200);
    EXPECT_LT(px[1], 60);
    EXPECT_LT(px[2], 60);
}

TEST_F(CoverStoreTest, DeferredWebpVariantsAreCompletedFromTheStoredJpeg) {
    // A decoded picture holds one of the image gate's places (one per core) until it is freed,
    // so the source picture goes before the pictures compared below are decoded.
    defer_webp_variants(true);
    auto [cover, thumbnail, audiobook] = [&] {
        auto picture = decode("cover-1200x1600.jpg");
        auto cover = run(save_book_cover(*store, 61, picture));
        auto thumbnail = run(save_book_thumbnail(*store, 61, picture, cover.hash));
        auto audiobook = run(save_audiobook_cover(*store, 61, picture));
        return std::tuple(std::move(cover), std::move(thumbnail), std::move(audiobook));
    }();
    // The switch takes no store, so it applies beyond this fixture. It is turned back here so that
    // later saves make their WebP again.
    defer_webp_variants(false);
    for (const auto* saved : {&cover.records, &thumbnail.records, &audiobook.records}) {
        // With the WebP deferred, a save hands back a single record, that of its JPEG.
        EXPECT_EQ(saved->size(), 1u);
        keep(*saved);
    }
    // The completion below is given the database and a book id, so the records and the row with
    // both hashes have to be in place before it runs.
    book_row(61, cover.hash, audiobook.hash);
    for (const char* key : {"covers/61.webp", "thumbnails/61.webp", "covers/audiobook_61.webp"}) {
        EXPECT_FALSE(stored(key)) << key;
    }
    // A WebP already there that names no source (an older version's, or another book's) is
    // made again from the checked JPEG.
    run(folioark::core::blob::Unrecorded::put_bytes(*store, "thumbnails/61.webp", std::string("stale"), std::optional<std::string>("image/webp")));

    // Three JPEGs were saved for this book, and the stale thumbnail counts as one to make.
    EXPECT_EQ(run(complete_webp_variants(*db, *store, 61)), 3u);
    EXPECT_EQ(webp("covers/61.webp"), "1000x1333");
    EXPECT_EQ(webp("covers/audiobook_61.webp"), "1000x1333");
    EXPECT_EQ(webp("thumbnails/61.webp"), "250x350");
    // No audiobook thumbnail was saved, so there is no JPEG to make this one from.
    EXPECT_FALSE(stored("thumbnails/audiobook_61.webp"));
    // Each form names the JPEG it was made from.
    for (const char* key : {"covers/61", "thumbnails/61", "covers/audiobook_61"}) {
        const auto jpeg = run(core::blob::find_record(*db, std::string(key) + ".jpg"));
        ASSERT_TRUE(jpeg) << key;
        // The form is looked up by its name together with the hash of the JPEG, which ties it to
        // that source.
        const auto form = run(derived_record(*db, std::string(key) + ".webp", jpeg->sha256));
        ASSERT_TRUE(form) << key;
        EXPECT_EQ(run(store->get_bytes(*form)).size(), form->size);
    }
    // The companion holds exactly the pixels the JPEG decodes to.
    auto pixels = [&](const std::string& key) {
        auto bytes = run(folioark::core::blob::Unrecorded::get_bytes(*store, version_of(key), std::uint64_t{1} << 32));
        return image::decode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    };
    const auto from_webp = pixels("covers/61.webp");
    const auto from_jpeg = pixels("covers/61.jpg");
    ASSERT_EQ(from_jpeg.layout, image::PixelLayout::Rgb8);
    // The WebP may decode to more bytes per pixel than the JPEG's three, so the two pictures are
    // walked with separate steps and the first three bytes of each pixel are compared. The check
    // of equal pixel counts below keeps the second index inside its buffer.
    const std::size_t step = image::bytes_per_pixel(from_webp.layout);
    ASSERT_GE(step, 3u);
    ASSERT_EQ(from_webp.pixels.size() / step, from_jpeg.pixels.size() / 3);
    bool same = true;
    for (std::size_t i = 0, j = 0; i < from_jpeg.pixels.size() && same; i += 3, j += step) {
        same = std::equal(from_jpeg.pixels.begin() + i, from_jpeg.pixels.begin() + i + 3, from_webp.pixels.begin() + j);
    }
    EXPECT_TRUE(same);
    // Nothing left to do: a second pass writes nothing.
    EXPECT_EQ(run(complete_webp_variants(*db, *store, 61)), 0u);
    // A book without pictures has nothing to complete.
    book_row(62, std::nullopt, std::nullopt);
    EXPECT_EQ(run(complete_webp_variants(*db, *store, 62)), 0u);
}

TEST_F(CoverStoreTest, AVeryLargePictureIsRefusedByThePixelCap) {
    auto bytes = test::read_file(test::fixture("cover/huge-7000x6000.png"));
    // The header can be read although the decoding is refused, so the size is known without
    // unpacking any pixels.
    auto header = image::read_header(bytes);
    EXPECT_EQ(std::uint64_t{header.width} * header.height, 42'000'000u);
    // With no cap given, the default applies, and 42 million pixels are over it.
    EXPECT_THROW(image::decode(bytes), image::DecodeError);
    // The same bytes decode under a cap they fit, and then size like any other picture.
    auto picture = image::decode(bytes, {.max_pixels = 50'000'000});
    run(save_book_thumbnail(*store, 9, picture, "cover hash"));
    EXPECT_EQ(identify("thumbnails/9.jpg"), "JPEG 250 350 sRGB");
}

TEST_F(CoverStoreTest, AudiobookAndAuthorPictures) {
    auto picture = decode("cover-1200x1600.jpg");
    auto hash = run(save_audiobook_cover(*store, 42, picture)).hash;
    run(save_audiobook_thumbnail(*store, 42, picture, "cover hash"));
    EXPECT_EQ(identify("covers/audiobook_42.jpg"), "JPEG 1000 1333 sRGB");
    EXPECT_EQ(webp("covers/audiobook_42.webp"), "1000x1333");
    EXPECT_EQ(identify("thumbnails/audiobook_42.jpg"), "JPEG 250 350 sRGB");
    EXPECT_EQ(hash, core::blob::sha256_hex(run(folioark::core::blob::Unrecorded::get_bytes(*store, version_of("covers/audiobook_42.jpg"), std::uint64_t{1} << 32))));
    // Book 42 has the same id, and saving the audiobook must not create a picture for it.
    EXPECT_FALSE(stored("covers/42.jpg"));

    run(save_author_photo(*store, 7, picture));
    // The photo keeps its shape, 1600 * 400 / 1200 = 533, while the thumbnail is cropped to
    // exactly 200x300. One call stores both pictures in both formats.
    EXPECT_EQ(identify("authors/7.jpg"), "JPEG 400 533 sRGB");
    EXPECT_EQ(webp("authors/7.webp"), "400x533");
    EXPECT_EQ(identify("authors/7_thumb.jpg"), "JPEG 200 300 sRGB");
    EXPECT_EQ(webp("authors/7_thumb.webp"), "200x300");
}

TEST_F(CoverStoreTest, GeneratedCoversAndPicturesThatAlreadyFitAreStoredAsTheyAre) {
    auto generated = render_placeholder_cover("A Title", "An Author");
    run(save_book_cover(*store, 5, generated));
    EXPECT_EQ(identify("covers/5.jpg"), "JPEG 1000 1333 sRGB");
    Raster small = Raster::rgb8(600, 800);
    run(save_author_photo(*store, 8, small));
    // The same 600x800 picture is too large for an author photo and is scaled down, but it fits as
    // a cover, which the next save uses.
    EXPECT_EQ(identify("authors/8.jpg"), "JPEG 400 533 sRGB");
    // Fits: the stored JPEG is the encoding of the picture itself.
    auto hash = run(save_book_cover(*store, 6, small)).hash;
    // Nothing is scaled, so encoding the raster again here must give the same bytes and therefore
    // the same hash.
    EXPECT_EQ(hash, core::blob::sha256_hex(encode_jpeg(small)));
    EXPECT_EQ(identify("covers/6.jpg"), "JPEG 600 800 sRGB");
}

TEST_F(CoverStoreTest, AWebpThatCannotBeMadeOnlyWarns) {
    // Wider than any WebP may be (16383), but a valid JPEG.
    Raster wide = Raster::rgb8(16384, 2);
    run(folioark::core::blob::Unrecorded::put_bytes(*store, "covers/1.webp", "earlier webp"));
    // Set up before the save, since the warning is logged during it.
    test::LogCapture logs;
    auto jpeg = run(store_jpeg_with_webp_variant(*store, wide, "covers/1.jpg", "covers/1.webp")).jpeg;
    // The failed WebP does not fail the call: the JPEG is stored and handed back.
    EXPECT_EQ(run(folioark::core::blob::Unrecorded::get_bytes(*store, version_of("covers/1.jpg"), std::uint64_t{1} << 32)), jpeg);
    EXPECT_EQ(run(folioark::core::blob::Unrecorded::get_bytes(*store, "covers/1.webp", std::uint64_t{1} << 32)), "earlier webp");  // left as it was
    auto warnings = logs.with_message("Failed to encode WebP variant");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("key=covers/1.webp"), std::string::npos);
    EXPECT_NE(warnings[0].find("Failed to encode WebP"), warnings[0].find("key="));
}

TEST_F(CoverStoreTest, AJpegThatCannotBeWrittenFailsTheSaveBeforeTheWebp) {
    // A directory where the JPEG object would go: the write fails, the WebP is not tried.
    // No directory of covers can be made where a file stands.
    fs::create_directories(dir / "store");
    // The covers go into a folder of this name, and a plain file now takes its place.
    std::ofstream(dir / "store/covers") << "in the way";
    auto picture = decode("alpha-100x100.png");
    try {
        run(save_book_cover(*store, 3, picture));
        FAIL() << "the save should fail";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.kind(), ApiErrorKind::Storage);
    }
    // Nothing was written anywhere else either.
    EXPECT_FALSE(fs::exists(dir / "store/thumbnails"));
    EXPECT_TRUE(fs::is_regular_file(dir / "store/covers"));
    // The permit came back on the way out.
    EXPECT_EQ(pipeline_places().counts().running, 0u);
}

TEST_F(CoverStoreTest, AnEmptyPictureIsRefused) {
    image::DecodedImage empty;
    empty.width = 0;
    empty.height = 10;
    try {
        run(save_book_cover(*store, 4, empty));
        FAIL() << "the save should fail";
    } catch (const ApiError& e) {
        // The refusal comes from the encoder and not from the store, so the kind is Internal where
        // the test above expects Storage.
        EXPECT_EQ(e.kind(), ApiErrorKind::Internal);
        // rfind with position 0 can match at the start alone, so this tests the beginning of the
        // message.
        EXPECT_EQ(std::string(e.what()).rfind("Failed to encode JPEG: ", 0), 0u) << e.what();
    }
    EXPECT_FALSE(stored("covers/4.jpg"));
}

TEST_F(CoverStoreTest, DeletingRemovesEveryPictureAndStopsWhenTheStoreCannotBeReached) {
    auto picture = decode("alpha-100x100.png");
    // The deletion with a database looks at the records, so each save is recorded first, as a real
    // caller would do.
    keep(run(save_book_cover(*store, 42, picture)).records);
    keep(run(save_book_thumbnail(*store, 42, picture, "cover hash")).records);
    keep(run(save_audiobook_cover(*store, 42, picture)).records);
    keep(run(save_audiobook_thumbnail(*store, 42, picture, "cover hash")).records);
    keep(run(save_author_photo(*store, 7, picture)).records);
    {
        test::LogCapture logs;
        // Both deletions go through this one round over the store.
        core::blob::DeletionRound round(*store);
        EXPECT_TRUE(run(delete_book_covers(*db, round, 42)));
        run(delete_author_photo(*db, round, 7));
        EXPECT_TRUE(logs.at_least(log::Level::Warn).empty());
        // The record has to go together with the object, or a later lookup would lead to a picture
        // that no longer exists.
        EXPECT_FALSE(run(folioark::core::blob::find_record(*db, book_cover_key(42, "jpg"))));
    }
    for (const char* prefix : {"covers/", "thumbnails/", "authors/"}) {
        // Lists whole folders and not single keys, so a version left behind under any name would
        // show.
        auto listing = store->list_prefix(prefix);
        EXPECT_FALSE(run(listing.next()).has_value()) << prefix;
    }
    // Nothing there: nothing logged.
    {
        test::LogCapture logs;
        // This form takes the store alone and runs after the pictures are gone. Deleting what is
        // not there must not warn.
        run(delete_book_covers(*store, 42));
        EXPECT_TRUE(logs.at_least(log::Level::Warn).empty());
    }
    // A store that cannot be reached: the first key is tried and logged, and the others are
    // not sent, as each would fail the same way.
    core::blob::StoreSettings s;
    s.backend = "spaces";
    s.endpoint = "http://127.0.0.1:9";  // discard port: nothing listens
    s.bucket = "none";
    s.key = "k";
    s.secret = "s";
    // Without retries the attempt fails at once and the test does not sit through waiting times.
    s.retry_max = 0;
    s.retry_initial_backoff = std::chrono::milliseconds(1);
    s.cache_dir = dir / "cache-unreachable";
    auto unreachable = core::blob::open_store(s);
    test::LogCapture logs;
    // The false result tells the caller that the pictures were not all removed.
    EXPECT_FALSE(run(delete_book_covers(*unreachable, 42)));
    run(delete_author_photo(*unreachable, 7));
    auto book_warnings = logs.with_message("Failed to delete cover artifact");
    auto author_warnings = logs.with_message("Failed to delete author image artifact");
    // A book has several keys, so a single warning shows that the deletion stopped after the
    // first.
    ASSERT_EQ(book_warnings.size(), 1u);
    // The blank at the end of the searched text makes the key end there, so a longer key would not
    // match.
    EXPECT_NE(book_warnings[0].find("key=covers/42.jpg "), std::string::npos) << book_warnings[0];
    EXPECT_NE(book_warnings[0].find("error="), std::string::npos);
    ASSERT_EQ(author_warnings.size(), 1u);
    EXPECT_NE(author_warnings[0].find("key=authors/7.jpg "), std::string::npos) << author_warnings[0];
}

TEST_F(CoverStoreTest, SavesWaitForAPermitWhenAllAreTaken) {
    auto& places = pipeline_places();
    std::vector<runtime::SharedPlace> all;
    while (auto one = places.try_take(runtime::CallerKey::server())) all.push_back(std::move(*one));
    // Confirms that the loop took each place there is; with one left free, the save below would
    // not wait.
    ASSERT_EQ(all.size(), places.rules().places);
    Raster small = Raster::rgb8(20, 20);
    // Atomic, because the save sets it on a thread of the runtime while the test thread reads it.
    std::atomic<bool> done = false;
    // The coroutine reaches its captures through this lambda object, so the object has to be a
    // named local that outlives the save.
    auto save = [&]() -> runtime::Task<void> {
        co_await save_book_thumbnail(*store, 77, small, "cover hash");
        done = true;
    };
    runtime::spawn(rt.executor(), save(), "waiting save");
    // Polls for at most 5000 * 2 ms, which is 10 seconds, and leaves as soon as the save is
    // waiting. A fixed sleep would be slower or less reliable.
    for (int i = 0; i < 5000 && places.counts().waiting == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(places.counts().waiting, 1u);
    EXPECT_FALSE(done.load());
    // Nothing may be written while the save waits for its place.
    EXPECT_FALSE(stored("thumbnails/77.jpg"));
    // Destroying the held places gives them back, which lets the waiting save go on.
    all.clear();
    for (int i = 0; i < 5000 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(done.load());
    EXPECT_TRUE(stored("thumbnails/77.jpg"));
}

}  // namespace
}  // namespace folioark::media::cover
