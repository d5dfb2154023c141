#pragma once
// The configuration key tree: what every source (defaults, files, environment, overrides)
// is turned into before the layers are merged and the result is read into AppConfig.
// Leaves keep the type their source gave them (environment values are always text) and
// remember where they came from, so a conversion error can name the file or variable.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace folioark::config {

// A failure to load the configuration. The message is the whole text users see, e.g.
// invalid type: string "abc", expected an integer for key `server.port`.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using Int128 = __int128;
using UInt128 = unsigned __int128;

std::string to_decimal(Int128 value);
std::string to_decimal(UInt128 value);

struct ConfigValue {
    enum class Kind : std::uint8_t {
        null,
        boolean,
        integer,           // signed 64-bit
        unsigned_integer,  // unsigned 64-bit
        big_integer,       // signed 128-bit, outside the 64-bit ranges
        big_unsigned,      // unsigned 128-bit, above the signed 128-bit range
        floating,
        text,
        table,
        sequence,
    };
    using Entry = std::pair<std::string, ConfigValue>;

    Kind kind = Kind::null;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsigned_integer = 0;
    Int128 big_integer = 0;
    UInt128 big_unsigned = 0;
    double floating = 0;
    std::string text;
    std::vector<Entry> table;  // keys in the order the source gave them, each once
    std::vector<ConfigValue> sequence;
    // Where the value came from ("/etc/folioark/config.toml", "environment"); may be empty.
    std::string origin;

    // Declared here and defined where the type is complete: a table holds pairs of this very
    // type, and clang will not instantiate their vector's destructor any earlier.
    ConfigValue();
    ConfigValue(const ConfigValue&);
    ConfigValue(ConfigValue&&) noexcept;
    ConfigValue& operator=(const ConfigValue&);
    ConfigValue& operator=(ConfigValue&&) noexcept;
    ~ConfigValue();

    static ConfigValue make_null();
    static ConfigValue make_bool(bool v);
    static ConfigValue make_int(std::int64_t v);
    static ConfigValue make_uint(std::uint64_t v);
    // Chooses the narrowest of the integer kinds that holds the value.
    static ConfigValue make_int128(Int128 v);
    static ConfigValue make_uint128(UInt128 v);
    static ConfigValue make_float(double v);
    static ConfigValue make_text(std::string v);
    static ConfigValue make_table();
    static ConfigValue make_sequence();

    bool is_table() const { return kind == Kind::table; }
    const ConfigValue* find(std::string_view key) const;
    ConfigValue* find(std::string_view key);
    // Inserts or replaces the entry, keeping the position of an existing key.
    ConfigValue& set(std::string key, ConfigValue value);
    // The table under a dotted path, created (or made a table, replacing a leaf) on the way.
    ConfigValue& table_at(std::string_view dotted);
    // Sets a leaf under a dotted path ("app.cors.allowed_origins").
    void set_path(std::string_view dotted, ConfigValue value);
    // Sets the origin on this value and every value beneath it.
    void stamp_origin(const std::string& where);
};

// Lays `upper` over `lower`: tables merge key by key, recursively; any other value of
// `upper` replaces the lower one whole.
void merge_into(ConfigValue& lower, ConfigValue upper);

// How a conversion error names a value: "64-bit integer `-5`", "string \"abc\"", "map"...
std::string describe_for_conversion(const ConfigValue& value);
// How a record of the wrong kind names its value: "integer `5`", "unit value"...
std::string describe_for_record(const ConfigValue& value);

}  // namespace folioark::config
