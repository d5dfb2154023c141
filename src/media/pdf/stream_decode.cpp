#include "media/pdf/stream_decode.hpp"

#include <zlib.h>

#include <array>
#include <memory>

namespace folioark::media::pdf {
namespace {

using core::budget::BudgetExceeded;
using core::budget::WorkBudget;

// One stage of the chain: takes its input in pieces and passes its output on as it comes.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void put(const std::uint8_t* data, std::size_t size) = 0;
    virtual void end() = 0;
};

// A decoder stage takes its input a byte at a time until its data says it ends; it writes into a
// small buffer and passes it on whenever it fills.
class Decoder : public Sink {
public:
    explicit Decoder(Sink& next) : next_(next) {}

    void put(const std::uint8_t* data, std::size_t size) override {
        for (std::size_t i = 0; i < size && !ended_; ++i) ended_ = !take(data[i]);
    }

protected:
    // False once the byte ends the data (what follows is ignored).
    virtual bool take(std::uint8_t c) = 0;

    void emit(std::uint8_t byte) {
        buffer_[used_++] = byte;
        if (used_ == buffer_.size()) flush();
    }
    void flush() {
        if (used_ > 0) next_.put(buffer_.data(), used_);
        used_ = 0;
    }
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

class Flate : public Sink {
public:
    explicit Flate(Sink& next) : next_(next) {
        if (inflateInit(&zs_) != Z_OK) throw StreamDecodeError("cannot start the deflate decoder");
    }
    ~Flate() override { inflateEnd(&zs_); }

    void put(const std::uint8_t* data, std::size_t size) override {
        // Bytes after the end of the compressed data are ignored, as readers of PDF do.
        while (size > 0 && !done_) {
            const auto piece = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
            zs_.next_in = const_cast<Bytef*>(data);
            zs_.avail_in = piece;
            do {
                zs_.next_out = out_.data();
                zs_.avail_out = static_cast<uInt>(out_.size());
                const int ret = inflate(&zs_, Z_NO_FLUSH);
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

bool is_white(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == 0; }

class AsciiHex : public Decoder {
public:
    using Decoder::Decoder;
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
    using Decoder::Decoder;
    void end() override {
        if (count_ == 1) throw StreamDecodeError("a lone digit at the end of ASCII85Decode data");
        if (count_ > 1) emit_group(count_);
        finish();
    }

private:
    bool take(std::uint8_t c) override {
        if (is_white(c)) return true;
        if (tilde_) {
            if (c != '>') throw StreamDecodeError("'~' not followed by '>' in ASCII85Decode data");
            return false;
        }
        if (c == '~') {
            tilde_ = true;
        } else if (c == 'z' && count_ == 0) {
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
        for (int k = digits; k < 5; ++k) group_[k] = 84;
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

class RunLength : public Decoder {
public:
    using Decoder::Decoder;
    void end() override { finish(); }

private:
    bool take(std::uint8_t c) override {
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

class Lzw : public Decoder {
public:
    Lzw(Sink& next, int early_change) : Decoder(next), early_change_(early_change ? 1 : 0) { reset(); }

    void end() override { finish(); }

private:
    static constexpr int kClear = 256;
    static constexpr int kEnd = 257;
    static constexpr int kSize = 4096;

    bool take(std::uint8_t c) override {
        bits_ = (bits_ << 8) | c;
        held_ += 8;
        while (held_ >= width_ && !done_) {
            held_ -= width_;
            code(static_cast<int>((bits_ >> held_) & ((1u << width_) - 1)));
        }
        bits_ &= (1u << held_) - 1;
        return !done_;
    }

    void reset() {
        next_code_ = 258;
        width_ = 9;
        previous_ = -1;
    }

    // Writes the string of `c` and returns its first byte.
    std::uint8_t write_string(int c) {
        int length = 0;
        for (int k = c; k >= 0; k = prefix_[k]) stack_[length++] = k < 256 ? static_cast<std::uint8_t>(k) : suffix_[k];
        for (int k = length - 1; k >= 0; --k) emit(stack_[k]);
        return stack_[length - 1];
    }

    void add(int prefix, std::uint8_t suffix) {
        if (next_code_ >= kSize) return;
        prefix_[next_code_] = prefix;
        suffix_[next_code_] = suffix;
        ++next_code_;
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

std::unique_ptr<Sink> decoder_for(const StreamFilter& filter, Sink& next) {
    const std::string& n = filter.name;
    const bool predicts = filter.predictor > 1;
    if ((n == "/FlateDecode" || n == "/Fl") && !predicts) return std::make_unique<Flate>(next);
    if ((n == "/LZWDecode" || n == "/LZW") && !predicts) return std::make_unique<Lzw>(next, filter.early_change);
    if (n == "/ASCIIHexDecode" || n == "/AHx") return std::make_unique<AsciiHex>(next);
    if (n == "/ASCII85Decode" || n == "/A85") return std::make_unique<Ascii85>(next);
    if (n == "/RunLengthDecode" || n == "/RL") return std::make_unique<RunLength>(next);
    throw StreamDecodeError(predicts ? "a predictor is not applied" : "filter " + n + " is not decoded here");
}

}  // namespace

std::string decode_stream(std::string_view raw, const std::vector<StreamFilter>& filters, std::uint64_t max_output,
                          WorkBudget& budget) {
    std::string out;
    Kept kept(out, max_output, budget.subject());
    // Built from the last stage back to the first; each decoder's output is counted on its way on.
    std::vector<std::unique_ptr<Sink>> stages;
    Sink* next = &kept;
    for (auto filter = filters.rbegin(); filter != filters.rend(); ++filter) {
        stages.push_back(std::make_unique<Counted>(budget, *next));
        next = stages.back().get();
        stages.push_back(decoder_for(*filter, *next));
        next = stages.back().get();
    }
    budget.work(raw.size());
    next->put(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
    next->end();
    return out;
}

}  // namespace folioark::media::pdf
