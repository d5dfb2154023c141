#pragma once
// Header fields of a request or a response: names compare without regard to ASCII case,
// order and repeated fields are kept as received.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace folioark::http {

bool iequals(std::string_view a, std::string_view b);

class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    // The first value of the field, as received.
    std::optional<std::string_view> get(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }
    std::vector<std::string_view> get_all(std::string_view name) const;
    // The entries of a comma-separated list field over all its lines, in order: repeated
    // lines of a list field mean the same as one line that joins them with commas, and a
    // proxy that appends to such a field may well add a line of its own.
    std::vector<std::string_view> list(std::string_view name) const;

    // Replaces every field of that name by one.
    void set(std::string_view name, std::string_view value);
    void add(std::string_view name, std::string_view value);
    void remove(std::string_view name);

    const std::vector<Field>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }
    auto begin() const { return fields_.begin(); }
    auto end() const { return fields_.end(); }

private:
    std::vector<Field> fields_;
};

// Visible ASCII and tab only: what a header value may carry unchanged.
bool is_visible_ascii(std::string_view value);
// No control byte but tab: what may be sent as a header value without breaking the message.
bool is_valid_field_value(std::string_view value);

// Splits a comma-separated header value into trimmed, non-empty entries.
std::vector<std::string_view> split_list(std::string_view value);

}  // namespace folioark::http
