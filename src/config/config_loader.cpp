// The layered loader: defaults, up to three configuration files, the FOLIOARK__ variables,
// the single-name variables and --data-dir, weakest first, merged key by key into one tree
// that is then read into AppConfig.

#include "config/app_config.hpp"
#include "config/config_formats.hpp"
#include "platform/text/ascii.hpp"

#include "platform/log/log.hpp"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <vector>

extern char** environ;

namespace folioark::config {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view default_data_dir = "/app/data";

// Variables that set one key each, applied after the prefixed ones, in this order.
constexpr SingleNameVariable single_names[] = {
    {"FOLIOARK_PORT", "server.port"},
    {"FOLIOARK_LISTEN_ADDRESS", "server.listen_address"},
    {"FOLIOARK_MAX_CONNECTIONS", "server.max_connections"},
    {"FOLIOARK_MAX_CONNECTIONS_PER_ADDRESS", "server.max_connections_per_address"},
    {"FOLIOARK_FIRST_REQUEST_SECONDS", "server.first_request_seconds"},
    {"ALLOWED_HOSTS", "server.allowed_hosts"},
    {"FOLIOARK_MAX_KEPT_BYTES_PER_USER", "server.max_kept_bytes_per_user"},
    {"APP_PATH_CONFIG", "app.path_config"},
    {"APP_VERSION", "app.version"},
    {"ALLOWED_ORIGINS", "app.cors.allowed_origins"},
    {"REMOTE_AUTH_ENABLED", "app.remote_auth.enabled"},
    {"REMOTE_AUTH_CREATE_NEW_USERS", "app.remote_auth.create_new_users"},
    {"REMOTE_AUTH_HEADER_NAME", "app.remote_auth.header_name"},
    {"REMOTE_AUTH_HEADER_USER", "app.remote_auth.header_user"},
    {"REMOTE_AUTH_HEADER_EMAIL", "app.remote_auth.header_email"},
    {"REMOTE_AUTH_HEADER_GROUPS", "app.remote_auth.header_groups"},
    {"REMOTE_AUTH_ADMIN_GROUP", "app.remote_auth.admin_group"},
    {"REMOTE_AUTH_GROUPS_DELIMITER", "app.remote_auth.groups_delimiter"},
    {"TRUSTED_PROXIES", "app.trusted_proxies"},
    {"PRIVATE_FETCH_NETWORKS", "app.private_fetch_networks"},
    {"FORCE_DISABLE_OIDC", "app.force_disable_oidc"},
    {"JWT_SECRET", "app.jwt_secret"},
    {"DISK_TYPE", "app.disk_type"},
    {"KOBO_STORE_API_URL", "app.kobo_store_api_url"},
    {"KOBO_READING_SERVICES_URL", "app.kobo_reading_services_url"},
    {"KOBO_SYNC_PAGE_SIZE", "app.kobo_sync_page_size"},
    {"OIDC_ISSUER", "app.oidc.issuer"},
    {"OIDC_CLIENT_ID", "app.oidc.client_id"},
    {"OIDC_CLIENT_SECRET", "app.oidc.client_secret"},
    {"OIDC_PROVIDER_NAME", "app.oidc.provider_name"},
    {"OIDC_TOKEN_AUTH_METHOD", "app.oidc.token_auth_method"},
    {"OIDC_ADMIN_EMAILS", "app.oidc.admin_emails"},
    {"OIDC_ADMIN_GROUP", "app.oidc.admin_group"},
    {"SETUP_TOKEN", "app.setup_token"},
    {"BOOKDROP_FOLDER", "app.bookdrop_folder"},
    {"STORAGE_BACKEND", "storage.backend"},
    {"SPACES_ENDPOINT", "storage.endpoint"},
    {"SPACES_REGION", "storage.region"},
    {"SPACES_BUCKET", "storage.bucket"},
    {"SPACES_KEY", "storage.key"},
    {"SPACES_SECRET", "storage.secret"},
    {"STORAGE_PREFIX", "storage.prefix"},
    {"STORAGE_LOCAL_ROOT", "storage.local_root"},
    {"CACHE_DIR", "storage.cache_dir"},
    {"CACHE_MAX_BYTES", "storage.cache_max_bytes"},
    {"STORAGE_MAX_CONCURRENCY", "storage.max_concurrency"},
    {"STORAGE_CONNECT_TIMEOUT_MS", "storage.connect_timeout_ms"},
    {"STORAGE_FIRST_BYTE_TIMEOUT_MS", "storage.first_byte_timeout_ms"},
    {"STORAGE_IDLE_TIMEOUT_MS", "storage.idle_timeout_ms"},
    {"STORAGE_OPERATION_TIMEOUT_MS", "storage.operation_timeout_ms"},
    {"STORAGE_MIN_BODY_BYTES_PER_SECOND", "storage.min_body_bytes_per_second"},
    {"STORAGE_PERMIT_TIMEOUT_MS", "storage.permit_timeout_ms"},
    {"STORAGE_PROBE_TIMEOUT_MS", "storage.probe_timeout_ms"},
    {"PRESIGNED_DOWNLOADS", "storage.presigned_downloads"},
    {"BOOKDROP_POLL_SECONDS", "storage.bookdrop_poll_seconds"},
    {"STORAGE_RETENTION_DAYS", "storage.retention_days"},
    {"GOOGLE_BOOKS_API_KEY", "metadata.google_books_api_key"},
    {"COMICVINE_API_KEY", "metadata.comicvine_api_key"},
    {"AUDIBLE_DOMAIN", "metadata.audible_domain"},
    {"GOODREADS_API_KEY", "metadata.goodreads_api_key"},
};

// A value's origin is what the operator wrote: the variable's name or the file's path.
std::string variable_origin(std::string_view name) { return std::string(name); }

struct LocatedFile {
    fs::path path;
    FileFormat format;
};

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);  // follows symbolic links
}

// A name that is a file is taken by its own extension, and only that file; otherwise the
// supported extensions are appended in turn.
std::optional<LocatedFile> locate(const std::string& name, const LoadEnvironment& env) {
    fs::path path(name);
    if (name.empty() || name.front() != '/') {
        if (!env.working_dir) return std::nullopt;
        path = *env.working_dir / path;
    }
    if (is_regular(path)) {
        std::string extension = path.extension().string();
        if (!extension.empty()) extension.erase(0, 1);
        const auto format = format_for_extension(extension);
        if (!format) return std::nullopt;
        return LocatedFile{path, *format};
    }
    for (std::string_view extension : probe_extensions) {
        fs::path candidate(path.string() + "." + std::string(extension));
        if (is_regular(candidate)) return LocatedFile{candidate, *format_for_extension(extension)};
    }
    return std::nullopt;
}

// Why a file that was asked for by name cannot be used, in the operator's own words.
[[noreturn]] void refuse_named_file(const std::string& name, std::string_view named_by, std::string_view problem) {
    throw ConfigError(fmt::format("configuration file {} {} ({})", name, problem, named_by));
}

// A discovered file that cannot be found or read contributes nothing; a file named by the
// operator (`named_by` says how) must be there and readable: without it the server would
// start on defaults, in another data directory, as if the catalogue were lost. A file that
// does not parse fails the whole load either way.
std::optional<ConfigValue> read_file_source(const std::string& name, const LoadEnvironment& env,
                                            std::string_view named_by = {}) {
    const auto located = locate(name, env);
    if (!located) {
        if (named_by.empty()) return std::nullopt;
        const bool absolute = !name.empty() && name.front() == '/';
        if (!absolute && !env.working_dir) refuse_named_file(name, named_by, "cannot be found: the working directory is unknown");
        if (is_regular(absolute ? fs::path(name) : *env.working_dir / name)) {
            refuse_named_file(name, named_by,
                              "has an extension that is no configuration format (toml, json, yaml, yml, ini, ron, json5)");
        }
        refuse_named_file(name, named_by, "does not exist");
    }
    std::ifstream in(located->path, std::ios::binary);
    if (!in) {
        if (named_by.empty()) return std::nullopt;
        refuse_named_file(located->path.string(), named_by, "cannot be read");
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) {
        if (named_by.empty()) return std::nullopt;
        refuse_named_file(located->path.string(), named_by, "cannot be read");
    }
    const std::string text = clean_utf8(bytes.str());
    ConfigValue tree;
    try {
        tree = parse_config_text(located->format, text);
    } catch (const ConfigError& e) {
        throw ConfigError(fmt::format("could not parse configuration file {}: {}", located->path.string(), e.what()));
    }
    tree.stamp_origin(located->path.string());
    return tree;
}

// FOLIOARK__SECTION__KEY in any letter case; "__" separates the levels.
ConfigValue prefixed_environment(const LoadEnvironment& env) {
    constexpr std::string_view prefix = "folioark__";
    ConfigValue tree = ConfigValue::make_table();
    for (const auto& [name, value] : env.variables) {
        if (!is_valid_utf8(name)) continue;
        const std::string lower = text::ascii_lower(name);
        if (lower.compare(0, prefix.size(), prefix) != 0) continue;
        if (!is_valid_utf8(value)) {
            throw ConfigError(fmt::format("environment variable {} does not hold valid Unicode", name));
        }
        std::string key;
        const std::string_view rest = std::string_view(lower).substr(prefix.size());
        for (std::size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] == '_' && i + 1 < rest.size() && rest[i + 1] == '_') {
                key += '.';
                ++i;
            } else {
                key += rest[i];
            }
        }
        ConfigValue leaf = ConfigValue::make_text(value);
        leaf.origin = variable_origin(name);
        tree.set_path(key, std::move(leaf));
    }
    return tree;
}

ConfigValue single_name_overrides(const LoadOptions& options, const LoadEnvironment& env) {
    ConfigValue tree = ConfigValue::make_table();
    for (const auto& [variable, key] : single_names) {
        if (auto value = env.utf8_variable(variable)) {
            ConfigValue leaf = ConfigValue::make_text(std::move(*value));
            leaf.origin = variable_origin(variable);
            tree.set_path(key, std::move(leaf));
        }
    }
    if (options.data_dir) {
        ConfigValue leaf = ConfigValue::make_text(*options.data_dir);
        leaf.origin = "--data-dir";
        tree.set_path("app.path_config", std::move(leaf));
    }
    return tree;
}

ConfigValue default_layer() {
    ConfigValue tree = ConfigValue::make_table();
    tree.set_path("server.port", ConfigValue::make_int(6060));
    return tree;
}

// The shipped default "/bookdrop" only makes sense in containers that mount it; elsewhere
// the intake lives in the data directory.
void fix_bookdrop(AppConfig& config, const LoadEnvironment& env) {
    if (config.app.bookdrop_folder == "/bookdrop" && !env.path_exists("/bookdrop")) {
        config.app.bookdrop_folder = config.app.path_config + "/bookdrop";
    }
}

// The listen address is an IP address literal; anything else (a host name, a typo) would
// only fail at the bind, as "Invalid argument", after the whole start. Said as a conversion
// error is, naming the key and where the value came from.
void check_listen_address(const AppConfig& config, const ConfigValue& tree) {
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address(config.server.listen_address, ec);
    if (!ec) return;
    std::string origin;
    if (const ConfigValue* server = tree.is_table() ? tree.find("server") : nullptr; server && server->is_table()) {
        if (const ConfigValue* value = server->find("listen_address")) origin = value->origin;
    }
    std::string got = describe_for_conversion(ConfigValue::make_text(config.server.listen_address));
    if (got.starts_with("string ")) got.erase(0, 7);
    std::string message = fmt::format(
        "server.listen_address: expected an IP address (0.0.0.0 for every interface, 127.0.0.1 for this machine "
        "only), got {}",
        got);
    if (!origin.empty()) message += fmt::format(" ({})", origin);
    throw ConfigError(message);
}

// A value that does not convert in a source whose key a later source sets never reaches the
// record, so the strict read cannot see it; read alone, each source still shows it. Said, so
// that a mistake in a file does not wait unseen for the day its variable is taken away.
void warn_of_shadowed_values(const std::vector<ConfigValue>& sources) {
    for (const ConfigValue& source : sources) {
        std::vector<std::string> problems;
        const AppConfig alone = read_app_config(source, &problems, nullptr);
        try {
            if (alone.server.listen_address != ServerConfig{}.listen_address) check_listen_address(alone, source);
        } catch (const ConfigError& e) {
            problems.emplace_back(e.what());
        }
        for (const std::string& problem : problems) {
            log::warn("folioark", "Configuration value ignored: a later source sets the same key",
                      {{"problem", problem}});
        }
    }
}

}  // namespace

std::span<const SingleNameVariable> single_name_variables() { return single_names; }

LoadEnvironment LoadEnvironment::from_process() {
    LoadEnvironment env;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const std::size_t eq = text.find('=');
        if (eq == std::string_view::npos) continue;
        env.variables.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec) env.working_dir = std::move(cwd);
    env.path_exists = [](const std::string& path) {
        std::error_code error;
        return fs::exists(path, error);
    };
    return env;
}

std::optional<std::string> LoadEnvironment::raw_variable(std::string_view name) const {
    // The last definition wins, as getenv would see it after putenv.
    std::optional<std::string> found;
    for (const auto& [n, v] : variables) {
        if (n == name) found = v;
    }
    return found;
}

std::optional<std::string> LoadEnvironment::utf8_variable(std::string_view name) const {
    auto value = raw_variable(name);
    if (value && !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

AppConfig AppConfig::load(const LoadOptions& options, const LoadEnvironment& env) {
    // The directory searched for the second file: --data-dir, then the two variables, in
    // the reverse order of their precedence for the record's own data directory.
    std::string search_dir(default_data_dir);
    if (options.data_dir) {
        search_dir = *options.data_dir;
    } else if (auto prefixed = env.utf8_variable("FOLIOARK__APP__PATH_CONFIG")) {
        search_dir = *prefixed;
    } else if (auto single = env.utf8_variable("APP_PATH_CONFIG")) {
        search_dir = *single;
    }

    std::optional<std::string> explicit_file = options.config_path;
    std::string_view named_by = "--config";
    if (!explicit_file) {
        explicit_file = env.utf8_variable("FOLIOARK_CONFIG_PATH");
        named_by = "FOLIOARK_CONFIG_PATH";
    }

    // Every source but the defaults, weakest first; kept apart too, for the values a later
    // source hides.
    std::vector<ConfigValue> sources;
    if (auto file = read_file_source("config", env)) sources.push_back(std::move(*file));
    if (auto file = read_file_source(search_dir + "/config", env)) sources.push_back(std::move(*file));
    if (explicit_file) {
        if (auto file = read_file_source(*explicit_file, env, named_by)) sources.push_back(std::move(*file));
    }
    sources.push_back(prefixed_environment(env));
    sources.push_back(single_name_overrides(options, env));
    ConfigValue tree = default_layer();
    for (const ConfigValue& source : sources) merge_into(tree, source);

    std::vector<UnknownKey> unknown;
    AppConfig config = read_app_config(tree, nullptr, &unknown);
    check_listen_address(config, tree);
    for (const UnknownKey& entry : unknown) {
        log::warn("folioark", "Unknown configuration key ignored",
                  {{"key", entry.key}, {"source", entry.origin}, {"nearest_known_key", entry.nearest}});
    }
    warn_of_shadowed_values(sources);
    fix_bookdrop(config, env);
    return config;
}

}  // namespace folioark::config
