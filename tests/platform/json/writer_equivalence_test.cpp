// The writer against a plain byte-by-byte writer kept here as the reference: both must give
// the same bytes for every string (plain runs of every length around the eight-byte steps,
// each control character, quotes and backslashes at every position, valid and ill-formed
// UTF-8) and for every sequence of values, keys and containers in both layouts.

#include "platform/json/text_util.hpp"
#include "platform/json/writer.hpp"
#include "platform/text/utf8.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace folioark::json::testing {
namespace {

// One byte at a time, one append per piece: slow, and plainly right.
namespace reference {

// Copies well-formed UTF-8 as it is, replaces ill-formed bytes and escapes what JSON requires. A
// slash and the byte 0x7f are written unchanged.
void append_escaped(std::string& out, std::string_view value) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < value.size();) {
        // A plain char may be signed; without the cast, bytes from 0x80 up could be negative, miss
        // the UTF-8 branch and give a bad index into hex.
        const auto c = static_cast<unsigned char>(value[i]);
        if (c >= 0x80) {
            std::size_t invalid = 0;
            // A length of zero means ill-formed input, and invalid then tells how many bytes one
            // replacement character, U+FFFD, stands for. The loop relies on invalid being at least
            // 1 to move on.
            if (const std::size_t length = text::utf8_sequence_length(value, i, invalid)) {
                out.append(value, i, length);
                i += length;
            } else {
                out += "\xEF\xBF\xBD";
                i += invalid;
            }
            continue;
        }
        ++i;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

// Keeps one flag per open container, telling whether it already has a member, and one flag for a
// key that waits for its value. The two decide where commas and line breaks go, so a caller must
// pair open with close and follow key with exactly one value.
class Writer {
public:
    Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

    // The comma operator runs before_value first, so the separator is in place before the value's
    // own text.
    void null() { before_value(), out_ += "null"; }
    void boolean(bool v) { before_value(), out_ += v ? "true" : "false"; }
    void integer(std::int64_t v) { before_value(), out_ += std::to_string(v); }
    void unsigned_integer(std::uint64_t v) { before_value(), out_ += std::to_string(v); }
    // NaN and the infinities have no form in JSON and are written as null.
    void number(double v) {
        before_value();
        if (std::isfinite(v)) append_shortest(out_, v);
        else out_ += "null";
    }
    void string(std::string_view v) { before_value(), append_escaped(out_, v); }
    void open(char bracket) {
        before_value();
        out_ += bracket;
        filled_.push_back(false);
    }
    // The flag is popped before the line break, so the bracket is indented like the container's
    // parent. An empty container gets no break and stays [] or {} in the pretty layout too. Needs
    // an open container, since back() on an empty vector is undefined.
    void close(char bracket) {
        const bool filled = filled_.back();
        filled_.pop_back();
        if (filled && pretty_) new_line();
        out_ += bracket;
    }
    // Writes the comma and line break for the whole member, then sets after_key_ so that the value
    // adds neither. For the second member of {"a":1,"b":2}, the comma comes from here and
    // before_value just clears the flag.
    void key(std::string_view k) {
        if (filled_.back()) out_ += ',';
        filled_.back() = true;
        if (pretty_) new_line();
        append_escaped(out_, k);
        out_ += pretty_ ? ": " : ":";
        after_key_ = true;
    }

private:
    void new_line() {
        out_ += '\n';
        // Two spaces for each container still open, so a value two levels deep starts after four.
        out_.append(filled_.size() * 2, ' ');
    }
    // Three cases: a value after a key needs nothing more, a value at the top level has no
    // neighbours, and an array element gets a comma unless it is the first.
    void before_value() {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        if (filled_.empty()) return;
        if (filled_.back()) out_ += ',';
        filled_.back() = true;
        if (pretty_) new_line();
    }
    std::string& out_;
    bool pretty_;
    std::vector<bool> filled_;
    bool after_key_ = false;
};

}  // namespace reference

// The unqualified call reaches the writer's own append_escaped, because the reference one is in a
// nested namespace and has to be named in full.
std::string escaped(std::string_view s) {
    std::string out;
    append_escaped(out, s);
    return out;
}

std::string reference_escaped(std::string_view s) {
    std::string out;
    reference::append_escaped(out, s);
    return out;
}

TEST(WriterEquivalence, TrickyStringsAsTheReferenceWritesThem) {
    const std::string cases[] = {
        "",
        "a",
        "seven77",
        "eight888",
        "nine99999",
        "fifteen 1234567",
        "sixteen 12345678",
        "seventeen 1234567",
        std::string(1000, 'x'),
        "\"",
        "\\",
        "ends with a quote\"",
        "1234567\"after the first word",
        "12345678\\after a whole word",
        "tab\there, new\nline, return\r, feed\f, back\b",
        std::string("nul\0inside", 10),
        "\x1f\x01\x7f delete stays",
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 plain after",
        "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",                  // only two-byte characters
        "lone continuation \x80 byte",
        "cut off \xE2\x82",
        "\xE2\x82x\\",
        "overlong \xC0\x80 and \xE0\x80\x80",
        "surrogate \xED\xA0\x80 half",
        "out of range \xF4\x90\x80\x80 and \xF5 and \xFF",
        "mixed \"quotes\" \\ and caf\xC3\xA9 and \x02 and \xFE end",
    };
    for (const auto& s : cases) EXPECT_EQ(escaped(s), reference_escaped(s)) << reference_escaped(s);
}

// Every byte value at every place of a text that spans two eight-byte steps and a tail.
TEST(WriterEquivalence, EveryByteAtEveryPlace) {
    // Seventeen bytes, and eighteen with the inserted one: two steps of eight and a tail of two.
    const std::string base = "abcdefghijklmnopq";
    // Runs up to and including size(), so the byte is also tried after the last letter.
    for (std::size_t at = 0; at <= base.size(); ++at) {
        // An int, because an unsigned char could never reach 256 and the loop would not end.
        for (int b = 0; b < 256; ++b) {
            std::string s = base;
            s.insert(at, 1, static_cast<char>(b));
            ASSERT_EQ(escaped(s), reference_escaped(s)) << "byte " << b << " at " << at;
        }
    }
}

TEST(WriterEquivalence, RandomTextsOfAwkwardBytes) {
    // The literal shows ten characters; the length of 11 also takes its terminating NUL into the
    // alphabet. The multi-byte characters are drawn one byte at a time, so their sequences are
    // often cut short or mixed up.
    const std::string alphabet = std::string("ab \"\\\t\n\x01\x1f\x7f", 11) + "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x80\xC0\xED\xFF";
    // A fixed seed, and % instead of a library distribution, give the same texts on each run, so a
    // failure can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 5000; ++round) {
        std::string s;
        const std::size_t length = rng() % 48;
        for (std::size_t i = 0; i < length; ++i) s += alphabet[rng() % alphabet.size()];
        ASSERT_EQ(escaped(s), reference_escaped(s)) << reference_escaped(s);
    }
}

// Random nested documents written through both writers, value by value.
class Both {
public:
    explicit Both(bool pretty)
        : ours_(ours_text_, pretty ? Writer::Layout::pretty : Writer::Layout::compact), theirs_(theirs_text_, pretty) {}

    // Writes one random value to both writers, calling itself for the contents of containers. The
    // random choices are made once and shared, so a difference in the bytes can come just from the
    // writers.
    void document(std::mt19937& rng, int depth) {
        // Kinds 7 and 8 are the containers. Past depth 3 they are no longer drawn, which ends the
        // recursion: containers open at depths 0 to 3, and depth 4 holds plain values.
        const int kind = static_cast<int>(rng() % (depth > 3 ? 7 : 9));
        switch (kind) {
            case 0: ours_.null(), theirs_.null(); break;
            case 1: {
                const bool v = rng() % 2;
                ours_.boolean(v), theirs_.boolean(v);
                break;
            }
            case 2: {
                const std::int64_t values[] = {0, -1, 7, std::numeric_limits<std::int64_t>::min(),
                                               std::numeric_limits<std::int64_t>::max(), 1234567890123};
                const auto v = values[rng() % 6];
                ours_.integer(v), theirs_.integer(v);
                break;
            }
            case 3: {
                const std::uint64_t v = rng() % 2 ? std::numeric_limits<std::uint64_t>::max() : 42;
                ours_.unsigned_integer(v), theirs_.unsigned_integer(v);
                break;
            }
            case 4: {
                // Covers negative zero, magnitudes where an exponent may be used, and two values
                // that must become null.
                const double values[] = {0.0, -0.0, 4.5, 1e21, 1.5e-7, std::nan(""), -INFINITY};
                const double v = values[rng() % 7];
                ours_.number(v), theirs_.number(v);
                break;
            }
            case 5:
            case 6: {
                const auto s = text(rng);
                ours_.string(s), theirs_.string(s);
                break;
            }
            case 7: {
                ours_.begin_array(), theirs_.open('[');
                // Zero to three elements, so empty containers come up as well, where the pretty
                // layout must not break the line.
                for (std::size_t n = rng() % 4; n > 0; --n) document(rng, depth + 1);
                ours_.end_array(), theirs_.close(']');
                break;
            }
            default: {
                ours_.begin_object(), theirs_.open('{');
                for (std::size_t n = rng() % 4; n > 0; --n) {
                    // About one key in five is an awkward text, possibly empty or ill-formed; the
                    // rest are key0 to key9. Repeats within an object are possible and harmless,
                    // as keys are compared as bytes written and not looked up.
                    const auto k = rng() % 5 == 0 ? text(rng) : std::string("key") + std::to_string(rng() % 10);
                    // Declared record keys take the unchecked path.
                    if (is_plain_key(k) && rng() % 2) ours_.plain_key(k);
                    else ours_.key(k);
                    // The reference has a single way to write a key, so whichever call was made
                    // above must give the same bytes as this one.
                    theirs_.key(k);
                    document(rng, depth + 1);
                }
                ours_.end_object(), theirs_.close('}');
            }
        }
    }

    const std::string& ours() const { return ours_text_; }
    const std::string& theirs() const { return theirs_text_; }

private:
    // Joins up to two pieces, so escapes and ill-formed bytes also meet plain runs. The 70 letters
    // span several eight-byte steps, and the factor 9 in the draw has to follow the number of
    // pieces.
    static std::string text(std::mt19937& rng) {
        const std::string pieces[] = {"", "plain", "q\"uote", "back\\slash", "\n", "caf\xC3\xA9", "\xFF",
                                      std::string(70, 'k'), "twelve bytes"};
        std::string s;
        for (std::size_t n = rng() % 3; n > 0; --n) s += pieces[rng() % 9];
        return s;
    }

    // Declared ahead of the writers, because members are built in this order: the strings exist
    // before the writers are handed them and outlive them.
    std::string ours_text_, theirs_text_;
    Writer ours_;
    reference::Writer theirs_;
};

TEST(WriterEquivalence, RandomDocumentsInBothLayouts) {
    // Shared by both layouts and never reseeded, so the pretty rounds get other documents than the
    // compact ones; repeating a failed round means running those before it.
    std::mt19937 rng(11);
    for (const bool pretty : {false, true}) {
        for (int round = 0; round < 2000; ++round) {
            // A new pair for each round starts with empty texts, so a mismatch belongs to one
            // document.
            Both both(pretty);
            both.document(rng, 0);
            ASSERT_EQ(both.ours(), both.theirs()) << (pretty ? "pretty" : "compact") << " round " << round;
        }
    }
}

}  // namespace
}  // namespace folioark::json::testing
