/*
 * Decodes a stream by chaining push stages: each takes bytes through put(), writes what it makes
 * into the stage after it, and passes on end() when the input is over. decode_stream builds the
 * chain from the last filter back, with a byte counter behind each decoder, then pushes the raw
 * data into the front. The text, run-length and LZW decoders share a buffering base, while deflate
 * and the predictors handle their own buffers. A stage holds a plain reference to its successor,
 * which must therefore outlive its use, and bytes still buffered come out only when end() is
 * called.
 */
#include "media/pdf/stream_decode.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

namespace folioark::media::pdf {
namespace {

using core::budget::BudgetExceeded;
using core::budget::WorkBudget;

using Sink = DecodeSink;

bool is_white(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == 0; }

// A decoder stage takes its input a byte at a time until its data says it ends; it writes into a
// small buffer and passes it on whenever it fills.
class Decoder : public Sink {
public:
    explicit Decoder(Sink& next) : next_(next) {}

    // ended_ outlives the call, so once take() refuses a byte, the rest of this piece and all
    // later pieces are dropped without an error.
    void put(const std::uint8_t* data, std::size_t size) override {
        for (std::size_t i = 0; i < size && !ended_; ++i) {
            // Runs of blanks (gigabytes of them, in a hostile stream) pass without a call each.
            if (skips_white_ && is_white(data[i])) continue;
            ended_ = !take(data[i]);
        }
    }

protected:
    // Set by the text encodings, whose data ignores white space wherever it stands.
    bool skips_white_ = false;

    // False once the byte ends the data (what follows is ignored).
    virtual bool take(std::uint8_t c) = 0;

    // Flushing as soon as the buffer fills leaves room for one more byte at each entry, so no
    // caller has to check for space.
    void emit(std::uint8_t byte) {
        buffer_[used_++] = byte;
        if (used_ == buffer_.size()) flush();
    }
    void flush() {
        if (used_ > 0) next_.put(buffer_.data(), used_);
        used_ = 0;
    }
    // Subclasses call this last in their end(): the bytes still buffered must go out before the
    // next stage hears that the data is over.
    void finish() {
        flush();
        next_.end();
    }
    Sink& next_;

private:
    std::array<std::uint8_t, 16 * 1024> buffer_{};
    std::size_t used_ = 0;
    bool ended_ = false;
};

// The last stage's output, the only one kept.
class Kept : public Sink {
public:
    Kept(std::string& out, std::uint64_t max, const std::string& subject) : out_(out), max_(max), subject_(subject) {}
    void put(const std::uint8_t* data, std::size_t size) override {
        // out_ never grows past max_, so this subtraction cannot wrap. With a limit of 100 and 90
        // bytes held, a piece of 10 fits and a piece of 11 throws before any of it is appended.
        if (size > max_ - out_.size()) {
            throw BudgetExceeded(subject_ + " stream decodes past " + std::to_string(max_) + " bytes");
        }
        out_.append(reinterpret_cast<const char*>(data), size);
    }
    void end() override {}

private:
    std::string& out_;
    std::uint64_t max_;
    const std::string& subject_;
};

// What a stage produces counts against the budget before the next stage sees it.
class Counted : public Sink {
public:
    Counted(WorkBudget& budget, Sink& next) : budget_(budget), next_(next) {}
    void put(const std::uint8_t* data, std::size_t size) override {
        budget_.inflate(size);
        next_.put(data, size);
    }
    void end() override { next_.end(); }

private:
    WorkBudget& budget_;
    Sink& next_;
};

// One zlib state lives across put() calls, so the compressed data may be cut at any byte between
// pieces. zlib's inner state is tied to this z_stream, so the object must not be copied or moved
// once built.
class Flate : public Sink {
public:
    explicit Flate(Sink& next) : next_(next) {
        // A throw here skips the destructor, so inflateEnd only runs on a state that inflateInit
        // has set up.
        if (inflateInit(&zs_) != Z_OK) throw StreamDecodeError("cannot start the deflate decoder");
    }
    ~Flate() override { inflateEnd(&zs_); }

    void put(const std::uint8_t* data, std::size_t size) override {
        // Bytes after the end of the compressed data are ignored, as readers of PDF do.
        while (size > 0 && !done_) {
            // avail_in is a uInt, which can be narrower than size_t, so input goes to zlib in
            // pieces of at most 1 GiB.
            const auto piece = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
            zs_.next_in = const_cast<Bytef*>(data);
            zs_.avail_in = piece;
            // A full output buffer may mean that zlib still holds more, so the loop goes round
            // again even with no input left. 200 KiB out of one small piece leaves as three
            // buffers of 64 KiB and one of 8 KiB.
            do {
                zs_.next_out = out_.data();
                zs_.avail_out = static_cast<uInt>(out_.size());
                const int ret = inflate(&zs_, Z_NO_FLUSH);
                // Z_BUF_ERROR only says that no progress was possible, which is normal at the end
                // of a piece. A request for a preset dictionary counts as damage, since none can
                // be supplied.
                if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) {
                    throw StreamDecodeError(zs_.msg ? zs_.msg : "damaged deflate data");
                }
                const std::size_t produced = out_.size() - zs_.avail_out;
                if (produced > 0) next_.put(out_.data(), produced);
                if (ret == Z_STREAM_END) {
                    done_ = true;
                    break;
                }
                if (ret == Z_BUF_ERROR && produced == 0) break;
            } while (zs_.avail_in > 0 || zs_.avail_out == 0);
            data += piece;
            size -= piece;
        }
    }
    // A stream cut short gives what it decoded so far.
    void end() override { next_.end(); }

private:
    Sink& next_;
    z_stream zs_{};
    std::array<Bytef, 64 * 1024> out_{};
    bool done_ = false;
};

// Two digits make a byte: '4' waits in high_, then '1' gives 4 << 4 | 1 = 0x41. The waiting digit
// is a field because its partner may come in the next piece.
class AsciiHex : public Decoder {
public:
    explicit AsciiHex(Sink& next) : Decoder(next) { skips_white_ = true; }
    void end() override {
        // An odd last digit is followed by an implied 0.
        if (half_) emit(static_cast<std::uint8_t>(high_ << 4));
        half_ = false;
        finish();
    }

private:
    bool take(std::uint8_t c) override {
        if (is_white(c)) return true;
        if (c == '>') return false;
        int value;
        if (c >= '0' && c <= '9') value = c - '0';
        else if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
        else throw StreamDecodeError("not a hexadecimal digit in ASCIIHexDecode data");
        if (half_) emit(static_cast<std::uint8_t>(high_ << 4 | value));
        else high_ = value;
        half_ = !half_;
        return true;
    }

    bool half_ = false;
    int high_ = 0;
};

class Ascii85 : public Decoder {
public:
    explicit Ascii85(Sink& next) : Decoder(next) { skips_white_ = true; }
    void end() override {
        // Two to four leftover digits give one to three bytes, but a single base-85 digit carries
        // less than seven bits and cannot make one.
        if (count_ == 1) throw StreamDecodeError("a lone digit at the end of ASCII85Decode data");
        if (count_ > 1) emit_group(count_);
        finish();
    }

private:
    bool take(std::uint8_t c) override {
        if (is_white(c)) return true;
        // The two bytes of the end mark may arrive in separate pieces, hence the field. Data that
        // stops without the mark is still finished by end().
        if (tilde_) {
            if (c != '>') throw StreamDecodeError("'~' not followed by '>' in ASCII85Decode data");
            return false;
        }
        if (c == '~') {
            tilde_ = true;
        } else if (c == 'z' && count_ == 0) {
            // 'z' stands for four zero bytes and counts only between groups. Inside a group it
            // reaches the error below, since it lies above 'u'.
            for (int k = 0; k < 4; ++k) emit(0);
        } else if (c >= '!' && c <= 'u') {
            group_[count_++] = c - '!';
            if (count_ == 5) emit_group(5);
        } else {
            throw StreamDecodeError("not an ASCII85 digit in ASCII85Decode data");
        }
        return true;
    }

    void emit_group(int digits) {
        // Missing digits count as the highest, 84, so that cutting off the low bytes gives the
        // right result. "5l" is 20 and 75: padded with 84 the value is 1090685999, whose top byte
        // is 65, 'A'; padded with 0 it would be 64.
        for (int k = digits; k < 5; ++k) group_[k] = 84;
        // 64 bits are needed: five digits reach 85^5 - 1 = 4437053124, which is past the
        // 4294967295 a 32-bit value holds.
        std::uint64_t value = 0;
        for (int k = 0; k < 5; ++k) value = value * 85 + static_cast<std::uint64_t>(group_[k]);
        if (value > 0xFFFFFFFFu) throw StreamDecodeError("a group past 2^32 in ASCII85Decode data");
        for (int k = 0; k < digits - 1; ++k) emit(static_cast<std::uint8_t>(value >> (24 - 8 * k)));
        count_ = 0;
    }
    std::array<int, 5> group_{};
    int count_ = 0;
    bool tilde_ = false;
};

// A length byte of 2 announces 3 literal bytes, and one of 254 repeats the next byte 257 - 254 = 3
// times. At most one of the two counters is above zero.
class RunLength : public Decoder {
public:
    using Decoder::Decoder;
    void end() override { finish(); }

private:
    bool take(std::uint8_t c) override {
        // The counters are tested before the byte's value, so a 128 inside a run is data and only
        // one in the place of a length ends the stream.
        if (literal_ > 0) {
            emit(c);
            --literal_;
        } else if (repeat_ > 0) {
            for (int k = 0; k < repeat_; ++k) emit(c);
            repeat_ = 0;
        } else if (c == 128) {
            return false;
        } else if (c < 128) {
            literal_ = c + 1;
        } else {
            repeat_ = 257 - c;
        }
        return true;
    }

    int literal_ = 0;
    int repeat_ = 0;
};

// Codes come high bit first and grow from 9 to 12 bits. Those under 256 are single bytes, and
// those from 258 are table entries that store only the code of a shorter string and one last byte.
// An entry is completed one code late, because its last byte is the first byte of the string that
// follows.
class Lzw : public Decoder {
public:
    Lzw(Sink& next, int early_change) : Decoder(next), early_change_(early_change ? 1 : 0) { reset(); }

    void end() override { finish(); }

private:
    static constexpr int kClear = 256;
    static constexpr int kEnd = 257;
    static constexpr int kSize = 4096;

    bool take(std::uint8_t c) override {
        // At most 11 bits are left over from the byte before, so no more than 19 of the 32 bits
        // are ever in use.
        bits_ = (bits_ << 8) | c;
        held_ += 8;
        while (held_ >= width_ && !done_) {
            held_ -= width_;
            code(static_cast<int>((bits_ >> held_) & ((1u << width_) - 1)));
        }
        bits_ &= (1u << held_) - 1;
        return !done_;
    }

    // The table itself is not wiped: next_code_ marks how much of it is valid, and code() refuses
    // anything beyond.
    void reset() {
        next_code_ = 258;
        width_ = 9;
        previous_ = -1;
    }

    // Writes the string of `c` and returns its first byte.
    std::uint8_t write_string(int c) {
        int length = 0;
        // Following the prefixes gives the string backwards, so it is stacked and emitted in
        // reverse. Each prefix is a smaller code and those under 256 hold -1, so the walk ends and
        // fits the stack.
        for (int k = c; k >= 0; k = prefix_[k]) stack_[length++] = k < 256 ? static_cast<std::uint8_t>(k) : suffix_[k];
        for (int k = length - 1; k >= 0; --k) emit(stack_[k]);
        return stack_[length - 1];
    }

    void add(int prefix, std::uint8_t suffix) {
        // A full table stays as it is, and decoding goes on with 12-bit codes until a clear code.
        if (next_code_ >= kSize) return;
        prefix_[next_code_] = prefix;
        suffix_[next_code_] = suffix;
        ++next_code_;
        // With early change 1 the codes widen to 10 bits once next_code_ reaches 511, with 0 only
        // at 512. Being off by one here would misread everything after it.
        if (next_code_ + early_change_ >= (1 << width_) && width_ < 12) ++width_;
    }

    void code(int c) {
        if (c == kClear) {
            reset();
            return;
        }
        if (c == kEnd) {
            done_ = true;
            return;
        }
        // The first code after a start or a clear has no string before it, so it adds no entry and
        // must be a plain byte.
        if (previous_ < 0) {
            if (c >= 256) throw StreamDecodeError("LZWDecode data starts with an undefined code");
            write_string(c);
            previous_ = c;
            return;
        }
        if (c < next_code_) {
            const std::uint8_t first = write_string(c);
            add(previous_, first);
        } else if (c == next_code_ && next_code_ < kSize) {
            // The code names the entry about to be made, which can only be the previous string
            // plus its own first byte. After 65, code 258 writes "AA" and then stands for it.
            const std::uint8_t first = write_string(previous_);
            add(previous_, first);
            emit(first);
        } else {
            throw StreamDecodeError("an undefined code in LZWDecode data");
        }
        previous_ = c;
    }

    int early_change_;
    std::array<int, kSize> prefix_ = [] {
        std::array<int, kSize> p{};
        p.fill(-1);
        return p;
    }();
    std::array<std::uint8_t, kSize> suffix_{};
    std::array<std::uint8_t, kSize> stack_{};
    std::uint32_t bits_ = 0;
    int held_ = 0;
    int width_ = 9;
    int next_code_ = 258;
    int previous_ = -1;
    bool done_ = false;
};

// Rows of the predicted data, each undone once it is whole; `row_` holds the one coming in, `previous_`
// the one before it undone (PNG's Up, Average and Paeth look at it).
class Predicted : public Sink {
public:
    // Expects parameters that predictable() accepted, which bounds the row. Rows fill whole bytes:
    // 10 columns of one 1-bit component take (10 + 7) / 8 = 2. The row above the first one counts
    // as zeros.
    Predicted(const Prediction& p, Sink& next)
        : next_(next),
          png_(p.predictor >= 10),
          colors_(p.colors),
          bits_(p.bits_per_component),
          row_bytes_((static_cast<std::size_t>(p.columns) * p.colors * p.bits_per_component + 7) / 8),
          pixel_bytes_(std::max<std::size_t>(1, static_cast<std::size_t>(p.colors) * p.bits_per_component / 8)),
          previous_(row_bytes_, 0) {
        row_.reserve(row_bytes_ + (png_ ? 1 : 0));
    }

    void put(const std::uint8_t* data, std::size_t size) override {
        // A PNG row starts with a byte that names its predictor; it is consumed here and not
        // passed on.
        const std::size_t whole = row_bytes_ + (png_ ? 1 : 0);
        while (size > 0) {
            const std::size_t piece = std::min(size, whole - row_.size());
            row_.insert(row_.end(), data, data + piece);
            data += piece;
            size -= piece;
            if (row_.size() == whole) undo_row();
        }
    }
    void end() override {
        // A PNG predictor byte with no data after it is not a row, so it is dropped.
        if (row_.size() > (png_ ? 1u : 0u)) undo_row();
        next_.end();
    }

private:
    void undo_row() {
        std::uint8_t* bytes = row_.data() + (png_ ? 1 : 0);
        const std::size_t length = row_.size() - (png_ ? 1 : 0);
        if (png_) {
            undo_png(row_[0], bytes, length);
        } else {
            undo_tiff(bytes, length);
        }
        next_.put(bytes, length);
        // The next row is predicted from the undone bytes, not the stored ones, so the copy comes
        // after the undoing.
        std::copy(bytes, bytes + length, previous_.begin());
        row_.clear();
    }

    // Works in place from left to right, so row[i - bpp] is already undone when it is read. With
    // type 1 and one byte per pixel, 10 5 5 becomes 10 15 20.
    void undo_png(std::uint8_t type, std::uint8_t* row, std::size_t length) {
        const std::size_t bpp = pixel_bytes_;
        for (std::size_t i = 0; i < length; ++i) {
            const int left = i >= bpp ? row[i - bpp] : 0;
            const int up = previous_[i];
            const int up_left = i >= bpp ? previous_[i - bpp] : 0;
            int add;
            switch (type) {
                case 0: add = 0; break;
                case 1: add = left; break;
                case 2: add = up; break;
                case 3: add = (left + up) / 2; break;
                case 4: {
                    const int p = left + up - up_left;
                    const int pa = std::abs(p - left), pb = std::abs(p - up), pc = std::abs(p - up_left);
                    // On a tie the order left, up, upper left decides, and it has to match the
                    // encoder's. With left 10, up 20 and upper left 10, p is 20 and the distances
                    // are 10, 0 and 10, so up is taken.
                    add = pa <= pb && pa <= pc ? left : (pb <= pc ? up : up_left);
                    break;
                }
                default: throw StreamDecodeError("a row of PNG-predicted data names no predictor");
            }
            row[i] = static_cast<std::uint8_t>(row[i] + add);
        }
    }

    // Each sample is the difference from the same component of the pixel on its left.
    void undo_tiff(std::uint8_t* row, std::size_t length) {
        if (bits_ == 8) {
            // The first pixel is stored as it is, so the sums start at the second.
            for (std::size_t i = static_cast<std::size_t>(colors_); i < length; ++i) row[i] = static_cast<std::uint8_t>(row[i] + row[i - colors_]);
            return;
        }
        const std::size_t samples = length * 8 / static_cast<std::size_t>(bits_);
        const std::uint32_t mask = (1u << bits_) - 1;
        // Samples are packed from the high bit down: at 4 bits, sample 1 starts at bit 4 and needs
        // a shift of 8 - 4 - 4 = 0, the low half of the byte. 16-bit samples are big-endian.
        auto get = [&](std::size_t s) -> std::uint32_t {
            if (bits_ == 16) return static_cast<std::uint32_t>(row[2 * s] << 8 | row[2 * s + 1]);
            const std::size_t bit = s * static_cast<std::size_t>(bits_);
            return (row[bit / 8] >> (8 - bits_ - bit % 8)) & mask;
        };
        auto set = [&](std::size_t s, std::uint32_t v) {
            if (bits_ == 16) {
                row[2 * s] = static_cast<std::uint8_t>(v >> 8);
                row[2 * s + 1] = static_cast<std::uint8_t>(v);
                return;
            }
            const std::size_t bit = s * static_cast<std::size_t>(bits_);
            const int shift = static_cast<int>(8 - bits_ - bit % 8);
            row[bit / 8] = static_cast<std::uint8_t>((row[bit / 8] & ~(mask << shift)) | ((v & mask) << shift));
        };
        // Sums wrap at the width of a sample: at 4 bits, 14 + 3 gives 1.
        for (std::size_t s = static_cast<std::size_t>(colors_); s < samples; ++s) set(s, (get(s) + get(s - colors_)) & mask);
    }

    Sink& next_;
    bool png_;
    int colors_;
    int bits_;
    std::size_t row_bytes_;
    std::size_t pixel_bytes_;
    std::vector<std::uint8_t> row_;
    std::vector<std::uint8_t> previous_;
};

// decode_stream adds no predictor stage, so such a filter is refused rather than returned with its
// bytes still predicted.
std::unique_ptr<Sink> decoder_for(const StreamFilter& filter, Sink& next) {
    if (filter.predictor > 1) throw StreamDecodeError("a predictor is not applied");
    return make_decoder(filter, next);
}

}  // namespace

std::unique_ptr<DecodeSink> make_decoder(const StreamFilter& filter, DecodeSink& next) {
    const std::string& n = filter.name;
    if (n == "/FlateDecode" || n == "/Fl") return std::make_unique<Flate>(next);
    if (n == "/LZWDecode" || n == "/LZW") return std::make_unique<Lzw>(next, filter.early_change);
    if (n == "/ASCIIHexDecode" || n == "/AHx") return std::make_unique<AsciiHex>(next);
    if (n == "/ASCII85Decode" || n == "/A85") return std::make_unique<Ascii85>(next);
    if (n == "/RunLengthDecode" || n == "/RL") return std::make_unique<RunLength>(next);
    throw StreamDecodeError("filter " + n + " is not decoded here");
}

bool predictable(const Prediction& p) {
    const bool known = p.predictor == 1 || p.predictor == 2 || (p.predictor >= 10 && p.predictor <= 15);
    const int b = p.bits_per_component;
    const bool bits = b == 1 || b == 2 || b == 4 || b == 8 || b == 16;
    if (!known || !bits || p.colors < 1 || p.colors > 256 || p.columns < 1) return false;
    // The product is taken in 64 bits, where it stays below 2^43 given the ranges checked above.
    // It counts bits, hence the limit times 8.
    return static_cast<std::uint64_t>(p.columns) * static_cast<std::uint64_t>(p.colors) * static_cast<std::uint64_t>(b) <=
           8 * max_predicted_row;
}

std::unique_ptr<DecodeSink> make_predictor(const Prediction& prediction, DecodeSink& next) {
    // Predictor 1 passes predictable() but is refused here, as there is nothing to undo; callers
    // must leave the stage out.
    if (!predictable(prediction) || prediction.predictor == 1) throw StreamDecodeError("a predictor is not applied");
    return std::make_unique<Predicted>(prediction, next);
}

std::string decode_stream(std::string_view raw, const std::vector<StreamFilter>& filters, std::uint64_t max_output,
                          WorkBudget& budget) {
    std::string out;
    Kept kept(out, max_output, budget.subject());
    // Built from the last stage back to the first; each decoder's output is counted on its way on.
    std::vector<std::unique_ptr<Sink>> stages;
    Sink* next = &kept;
    for (auto filter = filters.rbegin(); filter != filters.rend(); ++filter) {
        // For two filters the data runs through the first decoder, a counter, the second decoder,
        // a counter and then Kept. With no filters the raw bytes go straight to Kept, still under
        // the limit.
        stages.push_back(std::make_unique<Counted>(budget, *next));
        // The vector may move its pointers as it grows, but the stages stay in place on the heap,
        // so the references between them hold.
        next = stages.back().get();
        stages.push_back(decoder_for(*filter, *next));
        next = stages.back().get();
    }
    budget.work(raw.size());
    next->put(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
    // Without this call the last bytes held in the decoders' buffers would be missing from the
    // result.
    next->end();
    return out;
}

}  // namespace folioark::media::pdf
