#pragma once
// Our JSON tokenizer: strict RFC 8259 text read in one pass, with the byte positions and
// the failure texts the API answers with. The record readers drive it token by token, so
// a body is mapped onto its record without building a document first.

#include "platform/json/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::json {

// A number token. Integers that do not fit 64 bits keep their literal for messages and
// carry the nearest double.
struct Number {
    enum class Kind : std::uint8_t { unsigned_integer, negative_integer, big_integer, floating };
    Kind kind = Kind::unsigned_integer;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double double_value = 0;
    std::string_view literal;

    bool is_integer() const { return kind != Kind::floating; }
    // "integer `5`", "floating point `2.5`".
    std::string describe() const;
};

class TextReader {
public:
    // Arrays and objects may nest this deep; the outermost counts as level 1.
    static constexpr int max_depth = 127;

    explicit TextReader(std::string_view text);

    // Every array read through read_elements may hold at most `items` elements; one more fails
    // with ReadError::Category::too_long, before it is read.
    void limit_items(std::size_t items) { max_items_ = items; }

    // Every text read through `string` (a value or an object key, once decoded) may hold at most
    // `bytes` bytes; one more fails with ReadError::Category::too_long_text. The texts of values
    // skipped (members no record declares) are not kept, so not counted. Until it is called texts
    // are unbounded: documents the server stored or a provider sent are read as they are.
    void limit_texts(std::size_t bytes) { default_text_max_ = text_max_ = bytes; }
    bool texts_limited() const { return default_text_max_ != unbounded; }
    // The bound that applies now, and the one limit_texts set. A record member that declares a
    // bound of its own sets it for its value (TextBound) and gives the default back after it.
    std::size_t text_limit() const { return text_max_; }
    std::size_t default_text_limit() const { return default_text_max_; }
    void set_text_limit(std::size_t bytes) { text_max_ = bytes; }
    static constexpr std::size_t unbounded = static_cast<std::size_t>(-1);

    // Skips white space; returns the next byte (0-255) or -1 at the end of the text.
    int peek();
    void bump() { ++pos_; }
    // Only white space may follow the document.
    void finish();

    // Failure positions: `fail_after_peek` points just past the byte under the cursor
    // (failures found by looking ahead); `fail_here` at the cursor.
    [[noreturn]] void fail_after_peek(ReadError::Category category, std::string message) const;
    [[noreturn]] void fail_here(ReadError::Category category, std::string message) const;
    [[noreturn]] void fail_eof_value() const;
    // A value of the wrong JSON type: scalars are read to their end, arrays and objects
    // are reported at their opening byte.
    [[noreturn]] void fail_invalid_type(std::string_view expected);

    // At '[' or '{': enters one nesting level and consumes the byte.
    void open();
    void close() { ++depth_left_; }

    // At '"': the decoded text, within the text bound (see limit_texts). The view points into
    // the input, or into a buffer that the next string read overwrites (see `in_input`).
    std::string_view string();
    bool in_input(std::string_view s) const { return s.data() >= begin_ && s.data() <= end_; }
    // At '-' or a digit.
    Number number();
    // After the first letter of true, false or null: the remaining letters.
    void literal(std::string_view rest);
    // Reads any value to its end, checking it, without keeping it.
    void skip_value();

    // Object members: the next key, or nothing at the closing brace (not consumed).
    std::optional<std::string_view> next_key(bool& first);
    void colon();
    void end_object();
    // Array elements: whether another element follows.
    bool next_element(bool& first);
    // The array must close here.
    void end_array();

    // At '[': reads every element with `each(index)`; a failure inside an element gets
    // the index in its path.
    template <class F>
    void read_elements(F&& each) {
        open();
        bool first = true;
        for (std::size_t i = 0; next_element(first); ++i) {
            if (i >= max_items_) fail_here(ReadError::Category::too_long, too_many_items(max_items_));
            try {
                each(i);
            } catch (ReadError& e) {
                e.prepend_index(i);
                throw;
            }
        }
        bump();
        close();
    }

    // While one member's value is read: the bound that member declares (zero: the reader's
    // default), when the reader bounds texts at all; the bound before it afterwards.
    class TextBound {
    public:
        TextBound(TextReader& r, std::size_t declared) : r_(r), outer_(r.text_max_) {
            if (r.texts_limited()) r.text_max_ = declared ? declared : r.default_text_max_;
        }
        ~TextBound() { r_.text_max_ = outer_; }
        TextBound(const TextBound&) = delete;
        TextBound& operator=(const TextBound&) = delete;

    private:
        TextReader& r_;
        std::size_t outer_;
    };

    // At '{': reads every member's value with `each(key)`; a failure inside a value gets
    // the key in its path. Repeated keys are left to `each`.
    template <class F>
    void read_entries(F&& each) {
        open();
        bool first = true;
        while (auto next = next_key(first)) {
            const std::string key(*next);
            colon();
            try {
                each(key);
            } catch (ReadError& e) {
                e.prepend_key(key);
                throw;
            }
        }
        bump();
        close();
    }

private:
    std::string_view unbounded_string();
    void parse_escape();
    std::uint32_t hex_escape();
    [[noreturn]] void fail_at(ReadError::Category category, std::string message, const char* at) const;

    const char* begin_;
    const char* pos_;
    const char* end_;
    int depth_left_ = max_depth + 1;
    std::size_t max_items_ = static_cast<std::size_t>(-1);
    std::size_t default_text_max_ = unbounded;
    std::size_t text_max_ = unbounded;
    std::string scratch_;
};

}  // namespace folioark::json
