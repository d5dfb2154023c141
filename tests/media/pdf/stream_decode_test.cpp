/*
 * Runs PDF stream data through its filter chain with decode_stream, and undoes row predictors
 * through make_predictor and a collecting sink. Data that cannot be decoded must raise
 * StreamDecodeError, while data that grows too large must raise BudgetExceeded. Two limits are
 * kept apart: the work budget, which counts what the stages of a chain produce, and the cap on the
 * final output, which is the third argument of decode_stream.
 */
#include "media/pdf/stream_decode.hpp"

#include "media/pdf/deflated.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace folioark::media::pdf {
namespace {

using core::budget::BudgetExceeded;
using core::budget::WorkBudget;

constexpr std::uint64_t MiB = 1024 * 1024;

// Only the byte limit can bind here, as the other two are set out of reach. The name given opens
// the refusal text, as in "PDF inflates past ...".
WorkBudget budget_of(std::uint64_t bytes) { return WorkBudget({bytes, UINT64_MAX, UINT64_MAX}, "PDF"); }

// Sets the name alone and leaves the other members at their defaults, so a filter with a predictor
// is written out by hand.
std::vector<StreamFilter> chain(std::initializer_list<const char*> names) {
    std::vector<StreamFilter> out;
    for (const char* n : names) out.push_back({n});
    return out;
}

// `count` copies of `piece`, deflated without being made.
std::string deflate_repeated(std::string_view piece, std::uint64_t count) {
    return media::testing::deflate_then_repeated({}, piece, count);
}

std::string deflate_once(std::string_view text) { return deflate_repeated(text, 1); }

std::string fmt_hex(unsigned char c) {
    constexpr char digits[] = "0123456789abcdef";
    return {digits[c >> 4], digits[c & 15]};
}

// Catches BudgetExceeded alone, so a StreamDecodeError escapes and fails the test instead of
// passing for a refusal.
std::string refusal(const std::function<void()>& decode) {
    try {
        decode();
    } catch (const BudgetExceeded& e) {
        return e.what();
    }
    return "(not refused)";
}

TEST(StreamDecode, EachFilterAndChainDecodesWhatItNames) {
    const std::string packet = "<x:xmpmeta>budgeted</x:xmpmeta>";
    struct Case {
        const char* name;
        std::string raw;
        std::vector<StreamFilter> filters;
        std::string decoded;
    };
    // In the hex case the odd last digit 6 is padded to 0x60, the backquote. In run length, 02
    // copies the next 3 bytes, FE (254) repeats one byte 257 - 254 = 3 times, and 80 (128) ends
    // the data. In ascii85, z stands for four zero bytes and a last group of 3 characters gives 2
    // bytes.
    const std::vector<Case> cases = {
        {"no filter", packet, {}, packet},
        {"flate", deflate_once(packet), chain({"/FlateDecode"}), packet},
        {"flate, abbreviated", deflate_once(packet), chain({"/Fl"}), packet},
        {"flate twice", deflate_once(deflate_once(packet)), chain({"/FlateDecode", "/FlateDecode"}), packet},
        {"hex with spaces, an odd last digit and data after the end", "68 65 6C6c 6\n>ff", chain({"/ASCIIHexDecode"}),
         std::string("hell`")},
        {"ascii85 (written by Python's encoder)", "BOu!rD_*#?F_#,rF8~>", chain({"/ASCII85Decode"}), "hello, budget"},
        {"ascii85 with z and a short last group", "z@:B~>", chain({"/A85"}), std::string("\0\0\0\0ab", 6)},
        {"run length", std::string("\x02" "abc" "\xFE" "x" "\x80" "ignored"), chain({"/RunLengthDecode"}), "abcxxx"},
        // The example of the format's own description: codes of 9 bits, one string added per code.
        {"lzw", std::string("\x80\x0B\x60\x50\x22\x0C\x0C\x85\x01", 9), chain({"/LZWDecode"}), "-----A---B"},
        {"hex of flate", [&] {
             std::string hex;
             for (unsigned char c : deflate_once(packet)) hex += fmt_hex(c);
             return hex + ">";
         }(),
         chain({"/AHx", "/Fl"}), packet},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto budget = budget_of(64 * MiB);
        EXPECT_EQ(decode_stream(c.raw, c.filters, MiB, budget), c.decoded);
    }
}

TEST(StreamDecode, WhatCannotBeDecodedIsSaidSoTheStoredDataCanBeTried) {
    struct Case {
        const char* name;
        std::string raw;
        std::vector<StreamFilter> filters;
    };
    // The deflated "x" is sound, so only its predictor member can cause the refusal. FF FF starts
    // with the 9-bit code 511, which no LZW table defines as its first code.
    const std::vector<Case> cases = {
        {"damaged deflate", "not deflate at all", chain({"/FlateDecode"})},
        {"a filter decoded elsewhere", "x", chain({"/DCTDecode"})},
        {"a predictor", deflate_once("x"), {{"/FlateDecode", 12, 1}}},
        {"a foreign byte in hex", "6g>", chain({"/ASCIIHexDecode"})},
        {"an undefined first LZW code", std::string("\xFF\xFF", 2), chain({"/LZWDecode"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto budget = budget_of(64 * MiB);
        EXPECT_THROW(decode_stream(c.raw, c.filters, MiB, budget), StreamDecodeError);
    }
}

TEST(StreamDecode, AChainStopsAtTheBudgetWhateverItsLastStageKeeps) {
    // [/FlateDecode /FlateDecode] over 256 MiB of zeros, and [/FlateDecode /FlateDecode
    // /ASCIIHexDecode] over 256 MiB of blanks, which decodes to nothing at all: both stop once
    // their stages have produced 64 MiB.
    const std::string zeros = deflate_once(deflate_repeated(std::string(MiB, '\0'), 256));
    const std::string blanks = deflate_once(deflate_repeated(std::string(MiB, ' '), 256));
    ASSERT_LT(zeros.size() + blanks.size(), 64 * 1024u);
    auto budget = budget_of(64 * MiB);
    // The output cap of 512 MiB lies above the 256 MiB the data would give, so only the budget can
    // stop the chain: 64 * 1048576 = 67108864.
    EXPECT_EQ(refusal([&] { decode_stream(zeros, chain({"/FlateDecode", "/FlateDecode"}), 512 * MiB, budget); }),
              "PDF inflates past 67108864 bytes");
    EXPECT_LE(budget.spent().bytes, 64 * MiB);
    auto second = budget_of(64 * MiB);
    EXPECT_EQ(refusal([&] {
                  decode_stream(blanks, chain({"/FlateDecode", "/FlateDecode", "/ASCIIHexDecode"}), 512 * MiB, second);
              }),
              "PDF inflates past 67108864 bytes");
    // The same chain under a budget that holds it: the blanks decode to nothing.
    const std::string few = deflate_once(deflate_repeated(std::string(MiB, ' '), 4));
    // 4 MiB of blanks pass through the middle stage although the cap is 1 MiB: the cap counts only
    // what the last stage puts out, here nothing.
    auto enough = budget_of(64 * MiB);
    EXPECT_EQ(decode_stream(few, chain({"/FlateDecode", "/FlateDecode", "/ASCIIHexDecode"}), MiB, enough), "");
}

TEST(StreamDecode, TheKeptOutputStopsAtItsCapWithinTheBudget) {
    const std::string zeros = deflate_repeated(std::string(MiB, '\0'), 8);
    // The reverse of the test above: 8 MiB fit the budget easily but not the 1 MiB cap, and the
    // message differs so that a reader can tell which limit was hit.
    auto budget = budget_of(512 * MiB);
    EXPECT_EQ(refusal([&] { decode_stream(zeros, chain({"/FlateDecode"}), MiB, budget); }),
              "PDF stream decodes past 1048576 bytes");
}

// Collects what a stage passes on.
struct Collected : DecodeSink {
    void put(const std::uint8_t* data, std::size_t size) override { out.append(reinterpret_cast<const char*>(data), size); }
    void end() override { ended = true; }
    std::string out;
    bool ended = false;
};

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

TEST(StreamDecode, PredictorsAreUndoneRowByRow) {
    struct Case {
        const char* name;
        Prediction prediction;
        std::string predicted;
        std::string rows;
    };
    // Prediction holds the predictor, colours, bits per colour and columns. TIFF adds the value to
    // the left: 0x0102 + 0x0202 = 0x0304, and 4-bit sums wrap, F + 1 = 0. In PNG rows a leading
    // byte picks the method, whichever predictor from 10 up was named. Average after the row 6 8:
    // 2 + (0 + 6) / 2 = 5, then 1 + (5 + 8) / 2 = 7. The short last row comes out at end().
    const std::vector<Case> cases = {
        {"TIFF, 8 bits, three colours", {2, 3, 8, 2}, bytes({10, 20, 30, 1, 2, 3}), bytes({10, 20, 30, 11, 22, 33})},
        {"TIFF, 16 bits", {2, 1, 16, 2}, bytes({1, 2, 2, 2}), bytes({1, 2, 3, 4})},
        {"TIFF, 4 bits, two rows", {2, 1, 4, 4}, bytes({0x11, 0x11, 0xF1, 0x11}), bytes({0x12, 0x34, 0xF0, 0x12})},
        {"PNG Sub over pixels of three bytes", {12, 3, 8, 2}, bytes({1, 10, 20, 30, 1, 2, 3}), bytes({10, 20, 30, 11, 22, 33})},
        {"PNG Up, Average and Paeth after None", {15, 1, 8, 2}, bytes({0, 5, 7, 2, 1, 1, 3, 2, 1, 4, 1, 1}),
         bytes({5, 7, 6, 8, 5, 7, 6, 8})},
        {"PNG, a last row cut short", {10, 1, 8, 3}, bytes({0, 1, 2, 3, 2, 1}), bytes({1, 2, 3, 2})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(predictable(c.prediction));
        Collected collected;
        auto predictor = make_predictor(c.prediction, collected);
        // In pieces of one byte: a row is undone only once it is whole.
        for (char byte : c.predicted) predictor->put(reinterpret_cast<const std::uint8_t*>(&byte), 1);
        predictor->end();
        EXPECT_EQ(collected.out, c.rows);
        EXPECT_TRUE(collected.ended);
    }
    Collected collected;
    // PNG defines row methods 0 to 4, so the leading 7 must be refused once the row of 1 + 2 bytes
    // is whole.
    auto unknown = make_predictor({12, 1, 8, 2}, collected);
    const std::string row = bytes({7, 1, 2});
    EXPECT_THROW(unknown->put(reinterpret_cast<const std::uint8_t*>(row.data()), row.size()), StreamDecodeError);
    // Refused in turn: an unknown predictor, 3 bits per colour, no colours, no columns, and a row
    // of 4 * 16 * 2^30 bits, which is 8 GiB.
    for (const Prediction& refused : {Prediction{3, 1, 8, 1}, Prediction{12, 1, 3, 1}, Prediction{12, 0, 8, 1},
                                      Prediction{12, 1, 8, 0}, Prediction{12, 4, 16, 1 << 30}}) {
        EXPECT_FALSE(predictable(refused));
    }
}

}  // namespace
}  // namespace folioark::media::pdf
