#pragma once
// The static configuration: one tree of plain records read once at start and handed down
// by reference. Each field's default is its member initializer, so `AppConfig{}` is the
// complete default configuration. Nothing writes to a record after loading.

#include "config/config_value.hpp"
#include "config/login_config.hpp"

#include "config/provider_endpoints.hpp"
#include "platform/runtime/places.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace folioark::config {

// The per-process signing secret used when none is configured: 64 lower-case hexadecimal
// characters from four OS-seeded random 64-bit values, made once and the same for every
// caller in the process. A built-in constant would let anyone forge tokens for every
// installation that leaves the secret unset.
const std::string& default_jwt_secret();

inline constexpr std::string_view default_kobo_store_api_url = "https://storeapi.kobo.com";
inline constexpr std::string_view default_kobo_reading_services_url = "https://readingservices.kobo.com";

struct CorsConfig {
    std::string allowed_origins = "*";
};

struct AppProperties {
    std::string path_config = "/app/data";
    std::string bookdrop_folder = "/bookdrop";
    std::string version = "development";
    CorsConfig cors;
    RemoteAuthConfig remote_auth;
    // Reverse proxies whose forwarding headers are believed: comma-separated addresses or
    // networks ("10.0.0.1, 172.16.0.0/12"). Empty: no peer is trusted.
    std::string trusted_proxies;
    // Networks inside the server's own that fetches of covers, author photos and the OpenID
    // provider may still reach, in the same form ("192.168.1.0/24, 10.0.0.5"). Empty: none.
    std::string private_fetch_networks;
    bool force_disable_oidc = false;
    std::string jwt_secret = default_jwt_secret();  // secret
    std::string disk_type = "LOCAL";
    OidcEnvSettings oidc;
    std::optional<std::string> setup_token;  // secret
    std::string kobo_store_api_url = std::string(default_kobo_store_api_url);
    std::uint64_t kobo_sync_page_size = 100;
    std::string kobo_reading_services_url = std::string(default_kobo_reading_services_url);
};

struct CompressionConfig {
    bool enabled = true;
    std::uint32_t min_response_size = 1024;
};

struct ServerConfig {
    std::uint16_t port = 6060;
    // All IPv4 interfaces unless set otherwise; tests and single-machine setups use 127.0.0.1.
    std::string listen_address = "0.0.0.0";
    CompressionConfig compression;
    // Connections served at once (HTTP/1.1 and HTTP/2 together); more wait until one ends.
    // Kept well under the usual limit of 1024 open descriptors, which files and the
    // database share.
    std::uint64_t max_connections = runtime::kConfiguredConnections;
    // Connections one client address may hold at once (0: no bound); the trusted proxies'
    // addresses are not bound, as they carry every client's requests.
    std::uint64_t max_connections_per_address = runtime::kConfiguredConnectionsPerCaller;
    // Seconds a new connection may take to send its first request line; while the server holds
    // max_connections, two at most. Browsers keep a connection opened ahead of need about as long.
    std::uint64_t first_request_seconds = 10;
    // How long a long read (statistics, facets over every book, exports) may wait for its
    // share of the database readers and run before it is stopped and answered 503.
    std::uint64_t heavy_read_time_limit_ms = 10'000;
    // Host names, besides IP addresses, "localhost" and the machine's own name, through which a
    // browser may make the requests that act without a credential (the first-run setup):
    // comma-separated, or "*" for any. Another name is one a page may have pointed at us.
    std::string allowed_hosts;
    // Bytes one user may keep in all (annotations, notes, bookmarks, sessions, progress,
    // settings, shelves and their rules, ...): past it a write that adds to them is refused.
    std::uint64_t max_kept_bytes_per_user = 268'435'456;
    // What the catalogue keeps only as history ages out (the retention sweep, hourly): audit
    // rows after these days, and the oldest past this count; finished tasks' runs after these
    // days (each type's last run stays); revoked and expired refresh tokens, and ended OpenID
    // sessions, after these days of grace, during which a used-up token presented again is
    // still told apart from one never issued.
    std::uint64_t audit_retention_days = 90;
    std::uint64_t audit_max_rows = 100'000;
    std::uint64_t task_history_days = 90;
    std::uint64_t spent_credential_days = 7;
};

// The key that the web pages of the Goodreads book-record service send.
inline constexpr std::string_view default_goodreads_api_key = "zq8-m3tw5nrf0hy6vbe2lcp4ajd1ug";

struct MetadataConfig {
    std::optional<std::string> google_books_api_key;  // secret
    std::optional<std::string> comicvine_api_key;     // secret
    std::optional<std::string> audible_domain;
    // Sent only in the x-api-key header of the Goodreads book-record service; the service's
    // public key unless another is configured.
    std::optional<std::string> goodreads_api_key = std::string(default_goodreads_api_key);  // secret
    ProviderEndpoints endpoints;
};

struct StorageConfig {
    std::string backend = "local";
    std::optional<std::string> endpoint;
    std::string region = "us-east-1";
    std::optional<std::string> bucket;
    std::optional<std::string> key;     // secret
    std::optional<std::string> secret;  // secret
    std::string prefix;
    std::optional<std::string> local_root;
    std::optional<std::string> cache_dir;
    std::uint64_t cache_max_bytes = 10737418240ULL;
    std::uint64_t max_concurrency = 32;
    // Limits on every request to an S3-compatible store, in milliseconds (0 turns one off):
    // establishing the connection, the wait for the answer's first byte, a pause in the
    // bytes either way, and a whole operation with its retries. Then the wait for one of the
    // `max_concurrency` permits, and the whole health probe (a write and a removal).
    std::uint64_t connect_timeout_ms = 10000;
    std::uint64_t first_byte_timeout_ms = 30000;
    std::uint64_t idle_timeout_ms = 30000;
    std::uint64_t operation_timeout_ms = 180000;
    // The least a store's answer body must bring, in bytes a second, while the store is the
    // slow side (0 turns it off).
    std::uint64_t min_body_bytes_per_second = 1024;
    std::uint64_t permit_timeout_ms = 60000;
    std::uint64_t probe_timeout_ms = 5000;
    bool presigned_downloads = false;
    std::uint64_t bookdrop_poll_seconds = 60;
    // Days an object the server retired on its own (a replaced version, a finalized intake
    // file) stays in the store before the orphan collection removes it: a catalogue restored
    // from a backup of that time, or an older build rolled back to, still finds what it names.
    std::uint64_t retention_days = 30;

    // Environment names of the S3 settings that are unset or blank, in the order
    // SPACES_ENDPOINT, SPACES_BUCKET, SPACES_KEY, SPACES_SECRET.
    std::vector<std::string> missing_s3_settings() const;
};

// What the loader reads from outside the process: the environment (raw bytes, which need
// not be UTF-8), the working directory (absent when it cannot be determined) and whether a
// path exists. Tests build one by hand; start-up takes the process's own.
struct LoadEnvironment {
    std::vector<std::pair<std::string, std::string>> variables;
    std::optional<std::filesystem::path> working_dir;
    std::function<bool(const std::string&)> path_exists;

    static LoadEnvironment from_process();
    // The value of an exact variable name when it is set and valid UTF-8.
    std::optional<std::string> utf8_variable(std::string_view name) const;
    // The raw value, whatever its bytes.
    std::optional<std::string> raw_variable(std::string_view name) const;
};

struct LoadOptions {
    std::optional<std::string> data_dir = std::nullopt;     // --data-dir
    std::optional<std::string> config_path = std::nullopt;  // --config
};

struct AppConfig {
    AppProperties app;
    ServerConfig server;
    MetadataConfig metadata;
    StorageConfig storage;

    // Defaults, the configuration files, FOLIOARK__ variables, single-name variables and
    // --data-dir, weakest first. Throws ConfigError, whose one-line text names the key, what
    // is wrong and the file or variable it came from; a failed load yields no partial record.
    // A file named by --config or FOLIOARK_CONFIG_PATH must exist. Keys that name no setting
    // are ignored, each with a warning naming the nearest known key.
    static AppConfig load(const LoadOptions& options, const LoadEnvironment& env);
    static AppConfig load(const LoadOptions& options) { return load(options, LoadEnvironment::from_process()); }

    // Root of the local file cache: storage.cache_dir when not blank, else $TMPDIR (or
    // /tmp) joined with "folioark-cache". TMPDIR is read at each call.
    std::filesystem::path cache_dir() const;
    std::filesystem::path cache_dir(const LoadEnvironment& env) const;
    // Whether the cache root is the default one in the shared temporary directory (CACHE_DIR
    // and storage.cache_dir blank), which is kept to the running user alone.
    bool cache_dir_is_default() const;
    // Root of the local object-store backend: storage.local_root when not blank, else the
    // data directory.
    std::string local_storage_root() const;
};

// A key of the merged tree that names no setting: its dotted path, where it came from (a
// file path or a variable name) and the known key whose spelling is closest.
struct UnknownKey {
    std::string key;
    std::string origin;
    std::string nearest;
};

// Reads the merged key tree into the record. In strict mode the first conversion error
// throws ConfigError; otherwise a value that does not convert is left at its default and
// its message appended to `skipped`. Keys that name no field are skipped and, when `unknown`
// is given, listed there.
AppConfig read_app_config(const ConfigValue& root, std::vector<std::string>* skipped = nullptr,
                          std::vector<UnknownKey>* unknown = nullptr);

// One key of the configuration record: its dotted name ("server.port") and its built-in
// default as text (empty when it has none; the signing secret, made at random by each
// process, also shows empty).
struct SettingKey {
    std::string key;
    std::string default_value;
};

// Every key the record reads, in declaration order.
std::vector<SettingKey> setting_keys();

// One key of a loaded record and its value as the record holds it: unset (an optional text
// without a value), a text, a flag or a number.
struct SettingValue {
    std::string key;
    std::variant<std::monostate, std::string, bool, std::uint64_t> value;
};

// Every key of `config` with its value, in the order of setting_keys.
std::vector<SettingValue> setting_values(const AppConfig& config);

// A variable that sets one key by a name of its own ("FOLIOARK_PORT" for "server.port").
struct SingleNameVariable {
    std::string_view variable;
    std::string_view key;
};

// The single-name variables, in the order they are applied (after the FOLIOARK__ ones).
std::span<const SingleNameVariable> single_name_variables();

// Whether the text holds anything but Unicode white space.
bool is_blank(std::string_view text);

// How a secret is shown wherever it must not appear in the clear (`config show`, the
// settings API): its first four bytes and "****", or "****" alone for four bytes or fewer.
// The cut never falls inside a UTF-8 sequence.
std::string mask_secret(std::string_view value);

}  // namespace folioark::config
