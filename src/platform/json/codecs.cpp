/*
 * Holds the non-template reading code behind the codecs for numbers, enumeration texts, booleans
 * and strings. The JSON readers peek at the first character, refuse a wrong kind of value before
 * consuming it, then take the token and check its range or text. The query_ functions do the same
 * job on a bare string, without a TextReader. Failures leave as ReadError, and `word` names the
 * expected type in the messages.
 */
#include "platform/json/codecs.hpp"

#include "platform/json/text_util.hpp"

namespace folioark::json {
namespace {

using Category = ReadError::Category;

// Reads a number token, or fails as the reader does for any other value.
Number expect_number(TextReader& r, std::string_view word) {
    const int c = r.peek();
    if (c < 0) r.fail_eof_value();
    if (c != '-' && !is_ascii_digit(c)) r.fail_invalid_type(word);
    return r.number();
}

}  // namespace

namespace detail {

// The sign decides which bound applies. For an i32, 3000000000 arrives as an unsigned integer
// above 2147483647 and is an invalid value, while 1.5 is an invalid type.
std::int64_t read_signed(TextReader& r, std::int64_t min, std::int64_t max, std::string_view word) {
    const Number n = expect_number(r, word);
    switch (n.kind) {
        case Number::Kind::unsigned_integer:
            // Compared as unsigned, before the narrowing cast: 9223372036854775808 cast first
            // would turn negative and slip under max. This needs a max that is not negative.
            if (n.unsigned_value <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(n.unsigned_value);
            break;
        case Number::Kind::negative_integer:
            if (n.signed_value >= min) return n.signed_value;
            break;
        case Number::Kind::big_integer: break;
        case Number::Kind::floating: r.fail_here(Category::data, invalid_type(n.describe(), word));
    }
    r.fail_here(Category::data, invalid_value(n.describe(), word));
}

std::uint64_t read_unsigned(TextReader& r, std::uint64_t max, std::string_view word) {
    const Number n = expect_number(r, word);
    switch (n.kind) {
        case Number::Kind::unsigned_integer:
            if (n.unsigned_value <= max) return n.unsigned_value;
            break;
        case Number::Kind::negative_integer:
            // Any other negative number, -1 for example, breaks out to the invalid value failure.
            if (n.signed_value == 0) return 0;  // "-0"
            break;
        case Number::Kind::big_integer: break;
        case Number::Kind::floating: r.fail_here(Category::data, invalid_type(n.describe(), word));
    }
    r.fail_here(Category::data, invalid_value(n.describe(), word));
}

// Takes double_value whatever the kind, so an integer token such as 3 is accepted for a floating
// member.
double read_double(TextReader& r, std::string_view word) { return expect_number(r, word).double_value; }

// Returns the position in `texts`, which EnumCodec casts straight to the enumerator; reordering
// the texts changes what is read.
std::size_t read_variant(TextReader& r, std::span<const std::string_view> texts) {
    int c = r.peek();
    if (c == '"') {
        const std::string_view text = r.string();
        if (auto i = find_text(text, texts)) return *i;
        r.fail_here(Category::data, unknown_variant(text, texts));
    }
    if (c != '{') {
        if (c < 0) r.fail_eof_value();
        r.fail_after_peek(Category::syntax, "expected value");
    }
    // {"TEXT": null}: the externally tagged form of a unit variant.
    r.open();
    c = r.peek();
    if (c != '"') {
        if (c < 0) r.fail_eof_value();
        r.fail_invalid_type("variant identifier");
    }
    // Copied into a string because the name is still needed in the catch block, after further
    // reads.
    const std::string variant(r.string());
    const auto index = find_text(variant, texts);
    // The name is checked before its value, so an unknown key is reported even if its value is
    // wrong too.
    if (!index) r.fail_here(Category::data, unknown_variant(variant, texts));
    r.colon();
    try {
        c = r.peek();
        if (c < 0) r.fail_eof_value();
        if (c != 'n') r.fail_invalid_type("unit");
        r.bump();
        r.literal("ull");
    } catch (ReadError& e) {
        // Adds the variant's name to a failure in its value, then lets the same error go on.
        e.prepend_variant(variant);
        throw;
    }
    c = r.peek();
    // Exactly one key is allowed: after {"A":null a comma is refused just like any other
    // character.
    if (c != '}') r.fail_here(Category::syntax, c < 0 ? "EOF while parsing an object" : "expected value");
    r.bump();
    r.close();
    return *index;
}

std::size_t query_variant(std::string_view text, std::span<const std::string_view> texts) {
    if (auto i = find_text(text, texts)) return *i;
    // Thrown directly, as a query value has no reader whose position could be reported.
    throw ReadError(Category::data, unknown_variant(text, texts));
}

std::int64_t query_integer(std::string_view text, std::int64_t min, std::int64_t max) {
    std::int64_t value = 0;
    std::string_view error;
    if (!parse_decimal_integer(text, min, max, value, error)) throw ReadError(Category::data, std::string(error));
    return value;
}

}  // namespace detail

void BoolCodec::read(TextReader& r, bool& out) const {
    const int c = r.peek();
    if (c == 't') {
        r.bump();
        r.literal("rue");
        out = true;
        return;
    }
    if (c == 'f') {
        r.bump();
        r.literal("alse");
        out = false;
        return;
    }
    if (c < 0) r.fail_eof_value();
    r.fail_invalid_type("a boolean");
}

void BoolCodec::read_query(std::string_view text, bool& out) const {
    // The match is exact: "True", "1" and an empty value are all refused.
    if (text == "true") {
        out = true;
    } else if (text == "false") {
        out = false;
    } else {
        throw ReadError(Category::data, "provided string was not `true` or `false`");
    }
}

void StringCodec::read(TextReader& r, std::string& out) const {
    const int c = r.peek();
    if (c == '"') {
        out.assign(r.string());
        return;
    }
    if (c < 0) r.fail_eof_value();
    r.fail_invalid_type("a string");
}

}  // namespace folioark::json
