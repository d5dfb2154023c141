#include "config/app_config.hpp"

#include "platform/crypto/crypto.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/edit_distance.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <tuple>
#include <type_traits>

namespace folioark::config {

const std::string& default_jwt_secret() {
    // Function-local static: initialised once even when several threads ask at the same time.
    static const std::string secret = crypto::to_hex(crypto::random_bytes(32));
    return secret;
}

namespace {

// ---- the record declarations: field names in declaration order -------------------------

template <class R, class V>
struct FieldRef {
    std::string_view name;
    V R::*member;
};

template <class R, class V>
constexpr FieldRef<R, V> field(std::string_view name, V R::*member) {
    return {name, member};
}

template <class R>
struct Schema;

template <>
struct Schema<CorsConfig> {
    static constexpr std::string_view name = "CorsConfig";
    static constexpr auto fields = std::make_tuple(field("allowed_origins", &CorsConfig::allowed_origins));
};

template <>
struct Schema<RemoteAuthConfig> {
    using R = RemoteAuthConfig;
    static constexpr std::string_view name = "RemoteAuthConfig";
    static constexpr auto fields = std::make_tuple(
        field("enabled", &R::enabled), field("create_new_users", &R::create_new_users),
        field("header_name", &R::header_name), field("header_user", &R::header_user),
        field("header_email", &R::header_email), field("header_groups", &R::header_groups),
        field("admin_group", &R::admin_group), field("groups_delimiter", &R::groups_delimiter));
};

template <>
struct Schema<OidcEnvSettings> {
    using R = OidcEnvSettings;
    static constexpr std::string_view name = "OidcEnvSettings";
    static constexpr auto fields = std::make_tuple(
        field("issuer", &R::issuer), field("client_id", &R::client_id), field("client_secret", &R::client_secret),
        field("provider_name", &R::provider_name), field("token_auth_method", &R::token_auth_method),
        field("admin_emails", &R::admin_emails), field("admin_group", &R::admin_group));
};

template <>
struct Schema<AppProperties> {
    using R = AppProperties;
    static constexpr std::string_view name = "AppProperties";
    // A record given as a sequence is read by position, so the keys this server added to the
    // original record come after the original ones: older sequences keep their meaning.
    static constexpr auto fields = std::make_tuple(
        field("path_config", &R::path_config), field("bookdrop_folder", &R::bookdrop_folder),
        field("version", &R::version), field("cors", &R::cors), field("remote_auth", &R::remote_auth),
        field("force_disable_oidc", &R::force_disable_oidc), field("jwt_secret", &R::jwt_secret),
        field("disk_type", &R::disk_type), field("oidc", &R::oidc), field("setup_token", &R::setup_token),
        field("kobo_store_api_url", &R::kobo_store_api_url), field("kobo_sync_page_size", &R::kobo_sync_page_size),
        field("kobo_reading_services_url", &R::kobo_reading_services_url),
        // Added keys.
        field("trusted_proxies", &R::trusted_proxies), field("private_fetch_networks", &R::private_fetch_networks));
};

template <>
struct Schema<CompressionConfig> {
    using R = CompressionConfig;
    static constexpr std::string_view name = "CompressionConfig";
    static constexpr auto fields =
        std::make_tuple(field("enabled", &R::enabled), field("min_response_size", &R::min_response_size));
};

template <>
struct Schema<ServerConfig> {
    using R = ServerConfig;
    static constexpr std::string_view name = "ServerConfig";
    // Added keys after `port` and `compression`, for the sequence form (see AppProperties).
    static constexpr auto fields =
        std::make_tuple(field("port", &R::port), field("compression", &R::compression),
                        field("listen_address", &R::listen_address), field("max_connections", &R::max_connections),
                        field("max_connections_per_address", &R::max_connections_per_address),
                        field("first_request_seconds", &R::first_request_seconds),
                        field("heavy_read_time_limit_ms", &R::heavy_read_time_limit_ms),
                        field("allowed_hosts", &R::allowed_hosts),
                        field("max_kept_bytes_per_user", &R::max_kept_bytes_per_user),
                        field("audit_retention_days", &R::audit_retention_days),
                        field("audit_max_rows", &R::audit_max_rows), field("task_history_days", &R::task_history_days),
                        field("spent_credential_days", &R::spent_credential_days));
};

template <>
struct Schema<ProviderEndpoints> {
    using R = ProviderEndpoints;
    static constexpr std::string_view name = "ProviderEndpoints";
    static constexpr auto fields = std::make_tuple(
        field("google_books", &R::google_books), field("ranobedb", &R::ranobedb),
        field("ranobedb_images", &R::ranobedb_images), field("douban", &R::douban),
        field("douban_search", &R::douban_search), field("douban_book", &R::douban_book),
        field("lubimyczytac", &R::lubimyczytac), field("duckduckgo", &R::duckduckgo),
        field("audnexus", &R::audnexus), field("audible", &R::audible), field("comicvine", &R::comicvine),
        field("amazon", &R::amazon),
        field("hardcover", &R::hardcover), field("hardcover_website", &R::hardcover_website),
        field("goodreads", &R::goodreads), field("goodreads_graphql", &R::goodreads_graphql));
};

template <>
struct Schema<MetadataConfig> {
    using R = MetadataConfig;
    static constexpr std::string_view name = "MetadataConfig";
    static constexpr auto fields =
        std::make_tuple(field("google_books_api_key", &R::google_books_api_key),
                        field("comicvine_api_key", &R::comicvine_api_key), field("audible_domain", &R::audible_domain),
                        field("goodreads_api_key", &R::goodreads_api_key),
                        field("endpoints", &R::endpoints));
};

template <>
struct Schema<StorageConfig> {
    using R = StorageConfig;
    static constexpr std::string_view name = "StorageConfig";
    static constexpr auto fields = std::make_tuple(
        field("backend", &R::backend), field("endpoint", &R::endpoint), field("region", &R::region),
        field("bucket", &R::bucket), field("key", &R::key), field("secret", &R::secret), field("prefix", &R::prefix),
        field("local_root", &R::local_root), field("cache_dir", &R::cache_dir),
        field("cache_max_bytes", &R::cache_max_bytes), field("max_concurrency", &R::max_concurrency),
        field("connect_timeout_ms", &R::connect_timeout_ms), field("first_byte_timeout_ms", &R::first_byte_timeout_ms),
        field("idle_timeout_ms", &R::idle_timeout_ms), field("operation_timeout_ms", &R::operation_timeout_ms),
        field("min_body_bytes_per_second", &R::min_body_bytes_per_second),
        field("permit_timeout_ms", &R::permit_timeout_ms), field("probe_timeout_ms", &R::probe_timeout_ms),
        field("presigned_downloads", &R::presigned_downloads),
        field("bookdrop_poll_seconds", &R::bookdrop_poll_seconds), field("retention_days", &R::retention_days));
};

template <>
struct Schema<AppConfig> {
    using R = AppConfig;
    static constexpr std::string_view name = "AppConfig";
    static constexpr auto fields = std::make_tuple(field("app", &R::app), field("server", &R::server),
                                                   field("metadata", &R::metadata), field("storage", &R::storage));
};

template <class T>
concept Record = requires { Schema<T>::fields; };

// ---- conversion ---------------------------------------------------------------------------

std::string join_key(std::string_view parent, std::string_view name) {
    if (parent.empty()) return std::string(name);
    return fmt::format("{}.{}", parent, name);
}

// The shortest decimal text that reads back to the same number, never with an exponent.
std::string float_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    return std::string(buffer, result.ptr);
}

// The origin of a value, or of the first value beneath it that has one: a table made from
// variables carries none itself.
std::string origin_within(const ConfigValue& value) {
    const ConfigValue* at = &value;
    while (at->origin.empty()) {
        if (at->kind == ConfigValue::Kind::table && !at->table.empty()) at = &at->table.begin()->second;
        else if (at->kind == ConfigValue::Kind::sequence && !at->sequence.empty()) at = &at->sequence.front();
        else break;
    }
    return at->origin;
}

class Reader {
public:
    Reader(std::vector<std::string>* skipped, std::vector<UnknownKey>* unknown) : skipped_(skipped), unknown_(unknown) {}

    // Strict mode throws; lenient mode records the message and the caller keeps the default.
    // One line: "{key}: expected {what}, got {value} ({file or variable})", so an operator
    // finds the setting to mend without knowing how the loader works.
    bool fail(const ConfigValue& value, std::string found, std::string_view expected, std::string_view key) {
        if (value.kind == ConfigValue::Kind::text) found = quoted_text(value.text);
        std::string message =
            fmt::format("{}: expected {}, got {}", key.empty() ? std::string_view("configuration") : key, expected, found);
        if (const std::string origin = origin_within(value); !origin.empty()) message += fmt::format(" ({})", origin);
        if (!skipped_) throw ConfigError(message);
        skipped_->push_back(std::move(message));
        return false;
    }

    bool read(const ConfigValue& value, std::string_view key, std::string& out) {
        using Kind = ConfigValue::Kind;
        switch (value.kind) {
            case Kind::text: out = value.text; return true;
            case Kind::boolean: out = value.boolean ? "true" : "false"; return true;
            case Kind::integer: out = std::to_string(value.integer); return true;
            case Kind::unsigned_integer: out = std::to_string(value.unsigned_integer); return true;
            case Kind::big_integer: out = to_decimal(value.big_integer); return true;
            case Kind::big_unsigned: out = to_decimal(value.big_unsigned); return true;
            case Kind::floating: out = float_text(value.floating); return true;
            case Kind::null:
            case Kind::table:
            case Kind::sequence: break;
        }
        return fail(value, describe_for_conversion(value), "a string", key);
    }

    bool read(const ConfigValue& value, std::string_view key, std::optional<std::string>& out) {
        if (value.kind == ConfigValue::Kind::null) {
            out.reset();
            return true;
        }
        std::string text;
        if (!read(value, key, text)) return false;
        out = std::move(text);
        return true;
    }

    bool read(const ConfigValue& value, std::string_view key, bool& out) {
        using Kind = ConfigValue::Kind;
        switch (value.kind) {
            case Kind::boolean: out = value.boolean; return true;
            case Kind::integer: out = value.integer != 0; return true;
            case Kind::unsigned_integer: out = value.unsigned_integer != 0; return true;
            case Kind::big_integer: out = value.big_integer != 0; return true;
            case Kind::big_unsigned: out = value.big_unsigned != 0; return true;
            case Kind::floating: out = value.floating != 0.0; return true;
            case Kind::text: {
                const std::string lower = text::ascii_lower(value.text);
                if (lower == "1" || lower == "true" || lower == "on" || lower == "yes") {
                    out = true;
                    return true;
                }
                if (lower == "0" || lower == "false" || lower == "off" || lower == "no") {
                    out = false;
                    return true;
                }
                break;
            }
            case Kind::null:
            case Kind::table:
            case Kind::sequence: break;
        }
        return fail(value, describe_for_conversion(value), "a boolean", key);
    }

    // The one 16-bit setting is the listen port; 0 would bind a port no client is told of.
    bool read(const ConfigValue& value, std::string_view key, std::uint16_t& out) {
        constexpr std::string_view expected = "an integer from 1 to 65535";
        const std::optional<std::uint64_t> wide = unsigned_value(value, key, expected);
        if (!wide) return false;
        if (*wide == 0 || *wide > std::numeric_limits<std::uint16_t>::max()) {
            return fail(value, describe_for_conversion(value), expected, key);
        }
        out = static_cast<std::uint16_t>(*wide);
        return true;
    }

    template <class T>
        requires(std::is_unsigned_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, std::uint16_t>)
    bool read(const ConfigValue& value, std::string_view key, T& out) {
        const std::optional<std::uint64_t> wide = unsigned_value(value, key, "an unsigned integer");
        if (!wide) return false;
        if (*wide > std::numeric_limits<T>::max()) {
            return fail(value, fmt::format("64-bit unsigned integer `{}`", *wide), "an unsigned 32 bit integer", key);
        }
        out = static_cast<T>(*wide);
        return true;
    }

    template <Record R>
    bool read(const ConfigValue& value, std::string_view key, R& out) {
        constexpr auto& fields = Schema<R>::fields;
        const auto read_field = [&](const auto& field, const ConfigValue& child) {
            read(child, join_key(key, field.name), out.*(field.member));
        };
        if (value.kind == ConfigValue::Kind::table) {
            for (const auto& entry : value.table) {
                // Named references, not structured bindings: clang 14 cannot capture those.
                const std::string& name = entry.first;
                const ConfigValue& child = entry.second;
                // A key that names no field is skipped unconverted: retired and misspelt keys
                // never stop a start, but the caller is told of them.
                const bool known = std::apply(
                    [&](const auto&... f) {
                        const auto match = [&](const auto& field) {
                            if (field.name != name) return false;
                            read_field(field, child);
                            return true;
                        };
                        return (match(f) || ...);
                    },
                    fields);
                if (!known && unknown_) unknown_->push_back({join_key(key, name), origin_within(child), {}});
            }
            return true;
        }
        if (value.kind == ConfigValue::Kind::sequence) {
            // Positional: element i fills the i-th declared field; the rest keep their defaults.
            std::apply(
                [&](const auto&... f) {
                    std::size_t index = 0;
                    const auto next = [&](const auto& field) {
                        if (index < value.sequence.size()) read_field(field, value.sequence[index]);
                        ++index;
                    };
                    (next(f), ...);
                },
                fields);
            return true;
        }
        return fail(value, describe_for_record(value), fmt::format("struct {}", Schema<R>::name), key);
    }

private:
    std::optional<std::uint64_t> unsigned_value(const ConfigValue& value, std::string_view key,
                                                std::string_view expected) {
        using Kind = ConfigValue::Kind;
        constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
        switch (value.kind) {
            case Kind::boolean: return value.boolean ? 1 : 0;
            case Kind::integer:
                if (value.integer >= 0) return static_cast<std::uint64_t>(value.integer);
                fail(value, describe_for_conversion(value), expected, key);
                return std::nullopt;
            case Kind::unsigned_integer: return value.unsigned_integer;
            case Kind::big_integer:
            case Kind::big_unsigned:
                fail(value, describe_for_conversion(value), expected, key);
                return std::nullopt;
            case Kind::floating:
                if (std::isnan(value.floating) || value.floating <= 0) return 0;
                if (value.floating >= 18446744073709551616.0) return max;
                return static_cast<std::uint64_t>(value.floating);
            case Kind::text: {
                const std::string lower = text::ascii_lower(value.text);
                if (lower == "true" || lower == "on" || lower == "yes") return 1;
                if (lower == "false" || lower == "off" || lower == "no") return 0;
                std::string_view digits = value.text;
                if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
                std::uint64_t parsed = 0;
                if (!digits.empty() && digits.front() >= '0' && digits.front() <= '9') {
                    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
                    if (result.ec == std::errc{} && result.ptr == digits.data() + digits.size()) return parsed;
                }
                break;
            }
            case Kind::null:
            case Kind::table:
            case Kind::sequence: break;
        }
        fail(value, describe_for_conversion(value), expected, key);
        return std::nullopt;
    }

    // A text value as the operator wrote it, quoted and with control characters escaped.
    static std::string quoted_text(const std::string& text) {
        std::string described = describe_for_conversion(ConfigValue::make_text(text));
        constexpr std::string_view kind = "string ";
        if (described.starts_with(kind)) described.erase(0, kind.size());
        return described;
    }

    std::vector<std::string>* skipped_;
    std::vector<UnknownKey>* unknown_;
};

// Decodes one UTF-8 code point; returns 0 bytes consumed on a malformed sequence.
std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& cp) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    std::size_t length = 0;
    if (lead < 0x80) {
        cp = lead;
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        cp = lead & 0x07;
    } else {
        return 0;
    }
    if (pos + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(pos + i) & 0x3F);
    }
    return length;
}

bool is_unicode_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Every dotted key the records declare, sections before their fields, in declaration order.
template <Record R>
void collect_keys(const std::string& prefix, std::vector<std::string>& out) {
    std::apply(
        [&](const auto&... f) {
            const auto add = [&](const auto& field) {
                std::string key = join_key(prefix, field.name);
                out.push_back(key);
                using V = std::remove_cvref_t<decltype(std::declval<R&>().*(field.member))>;
                if constexpr (Record<V>) collect_keys<V>(key, out);
            };
            (add(f), ...);
        },
        Schema<R>::fields);
}

std::vector<std::string> known_keys() {
    std::vector<std::string> keys;
    collect_keys<AppConfig>("", keys);
    return keys;
}

// The known key spelt closest to `key` (the whole dotted path is compared, so a variable
// that missed one "__" still finds its setting); the first declared wins a tie. A key longer
// than any setting is cut for the comparison: the work stays bounded whatever a file holds.
std::string nearest_key(std::string_view key, const std::vector<std::string>& known) {
    constexpr std::size_t longest_compared = 128;
    key = key.substr(0, longest_compared);
    const std::string lower = text::ascii_lower(key);
    std::string best;
    std::size_t best_distance = std::numeric_limits<std::size_t>::max();
    for (const std::string& candidate : known) {
        const std::size_t distance = text::edit_distance(std::string_view(lower), std::string_view(candidate));
        if (distance < best_distance) {
            best_distance = distance;
            best = candidate;
        }
    }
    return best;
}

}  // namespace

bool is_blank(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = 0;
        const std::size_t used = decode_utf8(text, pos, cp);
        if (used == 0 || !is_unicode_space(cp)) return false;
        pos += used;
    }
    return true;
}

std::string mask_secret(std::string_view value) {
    if (value.size() <= 4) return "****";
    // Never cut inside a UTF-8 sequence: the visible part stays valid text.
    std::size_t keep = 4;
    while (keep > 0 && (static_cast<unsigned char>(value[keep]) & 0xC0) == 0x80) --keep;
    return std::string(value.substr(0, keep)) + "****";
}

namespace {

// The defaults as the configuration reference states them: each key of the record in
// declaration order, depth first, with its member initializer as text.
class KeyLister {
public:
    explicit KeyLister(std::vector<SettingKey>& out) : out_(out) {}

    void list(std::string_view key, const std::string& value) { add(key, value); }
    void list(std::string_view key, const std::optional<std::string>& value) { add(key, value.value_or("")); }
    void list(std::string_view key, bool value) { add(key, value ? "true" : "false"); }
    template <class T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
    void list(std::string_view key, T value) {
        add(key, std::to_string(value));
    }
    template <Record R>
    void list(std::string_view key, const R& record) {
        std::apply([&](const auto&... f) { (list(join_key(key, f.name), record.*(f.member)), ...); },
                   Schema<R>::fields);
    }

private:
    void add(std::string_view key, std::string value) { out_.push_back({std::string(key), std::move(value)}); }
    std::vector<SettingKey>& out_;
};

// The values of a loaded record, walked as KeyLister walks the defaults.
class ValueLister {
public:
    explicit ValueLister(std::vector<SettingValue>& out) : out_(out) {}

    void list(std::string_view key, const std::string& value) { add(key, value); }
    void list(std::string_view key, const std::optional<std::string>& value) {
        if (value) add(key, *value);
        else add(key, std::monostate{});
    }
    void list(std::string_view key, bool value) { add(key, value); }
    template <class T>
        requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
    void list(std::string_view key, T value) {
        add(key, static_cast<std::uint64_t>(value));
    }
    template <Record R>
    void list(std::string_view key, const R& record) {
        std::apply([&](const auto&... f) { (list(join_key(key, f.name), record.*(f.member)), ...); },
                   Schema<R>::fields);
    }

private:
    void add(std::string_view key, decltype(SettingValue::value) value) {
        out_.push_back({std::string(key), std::move(value)});
    }
    std::vector<SettingValue>& out_;
};

}  // namespace

std::vector<SettingValue> setting_values(const AppConfig& config) {
    std::vector<SettingValue> values;
    ValueLister(values).list("", config);
    return values;
}

std::vector<SettingKey> setting_keys() {
    std::vector<SettingKey> keys;
    const AppConfig defaults;
    KeyLister(keys).list("", defaults);
    for (SettingKey& key : keys) {
        // Made afresh by every process: the reference cannot name one value.
        if (key.key == "app.jwt_secret") key.default_value.clear();
    }
    return keys;
}

AppConfig read_app_config(const ConfigValue& root, std::vector<std::string>* skipped, std::vector<UnknownKey>* unknown) {
    AppConfig config;
    Reader reader(skipped, unknown);
    reader.read(root, "", config);
    if (unknown) {
        const std::vector<std::string> known = known_keys();
        for (UnknownKey& entry : *unknown) entry.nearest = nearest_key(entry.key, known);
    }
    return config;
}

std::vector<std::string> StorageConfig::missing_s3_settings() const {
    std::vector<std::string> missing;
    const auto check = [&](const std::optional<std::string>& value, const char* name) {
        if (!value || is_blank(*value)) missing.emplace_back(name);
    };
    check(endpoint, "SPACES_ENDPOINT");
    check(bucket, "SPACES_BUCKET");
    check(key, "SPACES_KEY");
    check(secret, "SPACES_SECRET");
    return missing;
}

std::filesystem::path AppConfig::cache_dir() const {
    LoadEnvironment env;
    if (const char* tmpdir = std::getenv("TMPDIR")) env.variables.emplace_back("TMPDIR", tmpdir);
    return cache_dir(env);
}

std::filesystem::path AppConfig::cache_dir(const LoadEnvironment& env) const {
    if (storage.cache_dir && !is_blank(*storage.cache_dir)) return std::filesystem::path(*storage.cache_dir);
    const std::optional<std::string> tmpdir = env.raw_variable("TMPDIR");
    return std::filesystem::path(tmpdir ? *tmpdir : std::string("/tmp")) / "folioark-cache";
}

bool AppConfig::cache_dir_is_default() const { return !storage.cache_dir || is_blank(*storage.cache_dir); }

std::string AppConfig::local_storage_root() const {
    if (storage.local_root && !is_blank(*storage.local_root)) return *storage.local_root;
    return app.path_config;
}

}  // namespace folioark::config
