// The generic "any JSON value": read by our tokenizer into nlohmann::json and written by
// our writer, so its texts, limits and number forms are those of every other value.

#include "platform/json/codecs.hpp"

#include <nlohmann/json.hpp>

namespace folioark::json {

// Converts between JSON text and a generic tree by recursion. read chooses a branch from the first
// peeked character; for arrays and objects it gives the reader a callback that calls read again
// for each element or entry. write walks a finished tree the same way, matching each begin with
// its end. The codec has no state of its own, so the position in the text stays with the
// TextReader and the output with the Writer.
void AnyCodec::read(TextReader& r, nlohmann::json& out) const {
    const int c = r.peek();
    switch (c) {
        case -1: r.fail_eof_value();
        case 'n':
            r.bump();
            r.literal("ull");
            out = nullptr;
            return;
        case 't':
            r.bump();
            r.literal("rue");
            out = true;
            return;
        case 'f':
            r.bump();
            r.literal("alse");
            out = false;
            return;
        case '"': out = std::string(r.string()); return;
        case '[':
            // Set before any element is read, so that [] leaves an empty array and not a null.
            out = nlohmann::json::array();
            r.read_elements([&](std::size_t) {
                nlohmann::json element;
                read(r, element);
                out.push_back(std::move(element));
            });
            return;
        case '{':
            out = nlohmann::json::object();
            r.read_entries([&](const std::string& key) {
                nlohmann::json value;
                read(r, value);
                // Assigning through the key makes a repeat overwrite: {"a":1,"a":2} ends with a =
                // 2.
                out[key] = std::move(value);
            });
            return;
        default: break;
    }
    if (c != '-' && (c < '0' || c > '9')) r.fail_after_peek(ReadError::Category::syntax, "expected value");
    const Number n = r.number();
    switch (n.kind) {
        case Number::Kind::unsigned_integer: out = n.unsigned_value; return;
        case Number::Kind::negative_integer: out = n.signed_value; return;
        // A big integer shares the double branch, so digits beyond a double's precision are lost
        // and write later emits it through number().
        case Number::Kind::big_integer:
        case Number::Kind::floating: out = n.double_value; return;
    }
}

void AnyCodec::write(Writer& w, const nlohmann::json& value) const {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::null:
        // A discarded value, such as parse_outside returns on failure, is written as null.
        case Type::discarded: w.null(); return;
        case Type::boolean: w.boolean(value.get<bool>()); return;
        case Type::number_integer: w.integer(value.get<std::int64_t>()); return;
        case Type::number_unsigned: w.unsigned_integer(value.get<std::uint64_t>()); return;
        case Type::number_float: w.number(value.get<double>()); return;
        case Type::string: w.string(value.get_ref<const std::string&>()); return;
        case Type::array:
            w.begin_array();
            for (const auto& element : value) write(w, element);
            w.end_array();
            return;
        case Type::object:
            w.begin_object();
            for (auto it = value.begin(); it != value.end(); ++it) {
                w.key(it.key());
                write(w, it.value());
            }
            w.end_object();
            return;
        case Type::binary:
            w.begin_array();
            // Bytes 0x01 0xFF come out as [1,255], which read turns into a plain array, not
            // binary.
            for (const auto byte : value.get_binary()) w.unsigned_integer(byte);
            w.end_array();
            return;
    }
}

}  // namespace folioark::json
