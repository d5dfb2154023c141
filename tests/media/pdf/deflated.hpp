#pragma once
// Deflated fixtures of any inflated size, made in little time and memory.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::media::testing {

// zlib data of `prefix` and then `count` copies of `piece`, never built: after a full flush each
// copy compresses to the same block, and the checksum of the whole is combined from the parts'.
inline std::string deflate_then_repeated(std::string_view prefix, std::string_view piece, std::uint64_t count) {
    z_stream zs{};
    EXPECT_EQ(deflateInit(&zs, 9), Z_OK);
    std::vector<Bytef> buffer(4 * 1024 * 1024);
    auto step = [&](std::string_view in, int flush) {
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        zs.avail_in = static_cast<uInt>(in.size());
        std::string out;
        do {
            zs.next_out = buffer.data();
            zs.avail_out = static_cast<uInt>(buffer.size());
            deflate(&zs, flush);
            out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - zs.avail_out);
        } while (zs.avail_out == 0);
        return out;
    };
    std::string out = step(prefix, Z_FULL_FLUSH);
    const std::string block = step(piece, Z_FULL_FLUSH);
    for (std::uint64_t i = 0; i < count; ++i) out += block;
    std::string tail = step({}, Z_FINISH);
    deflateEnd(&zs);
    uLong repeated = adler32(1, nullptr, 0);
    uLong doubled = adler32(1, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size()));
    z_off_t doubled_length = static_cast<z_off_t>(piece.size());
    for (std::uint64_t n = count; n > 0; n >>= 1) {
        if (n & 1) repeated = adler32_combine(repeated, doubled, doubled_length);
        doubled = adler32_combine(doubled, doubled, doubled_length);
        doubled_length *= 2;
    }
    const uLong whole = adler32_combine(
        adler32(1, reinterpret_cast<const Bytef*>(prefix.data()), static_cast<uInt>(prefix.size())), repeated,
        static_cast<z_off_t>(piece.size() * count));
    tail.resize(tail.size() - 4);
    for (int shift = 24; shift >= 0; shift -= 8) tail.push_back(static_cast<char>((whole >> shift) & 0xFF));
    return out + tail;
}

}  // namespace folioark::media::testing
