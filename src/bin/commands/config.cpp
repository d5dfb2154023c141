#include "bin/commands/config.hpp"

#include "bin/commands/common.hpp"
#include "platform/json/writer.hpp"

#include <fmt/format.h>

namespace folioark::bin::commands::config {

std::optional<std::string> redact(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    return folioark::config::mask_secret(*value);
}

void show(const folioark::config::AppConfig& config, bool json, bool no_redact) {
    auto mask = [no_redact](const std::optional<std::string>& v) { return no_redact ? v : redact(v); };
    // None configured: the secret in the record is this process's own, made afresh by every
    // start (and by this command), so showing it, masked or not, would pass it off as stored.
    const bool jwt_secret_set = config.app.jwt_secret != folioark::config::default_jwt_secret();
    const std::optional<std::string> jwt_secret =
        jwt_secret_set ? mask(config.app.jwt_secret) : std::optional<std::string>();
    const auto google = mask(config.metadata.google_books_api_key);
    const auto comicvine = mask(config.metadata.comicvine_api_key);
    const auto& audible = config.metadata.audible_domain;

    std::string out;
    if (json) {
        json::Writer w(out, json::Writer::Layout::pretty);
        auto text = [&w](std::string_view key, const std::optional<std::string>& v) {
            w.key(key);
            if (v) w.string(*v);
            else w.null();
        };
        auto flag = [&w](std::string_view key, bool v) {
            w.key(key);
            w.boolean(v);
        };
        w.begin_object();
        w.key("app");
        w.begin_object();
        text("path_config", config.app.path_config);
        text("bookdrop_folder", config.app.bookdrop_folder);
        text("version", config.app.version);
        text("cors_allowed_origins", config.app.cors.allowed_origins);
        flag("remote_auth_enabled", config.app.remote_auth.enabled);
        flag("force_disable_oidc", config.app.force_disable_oidc);
        text("disk_type", config.app.disk_type);
        text("jwt_secret", jwt_secret);
        w.end_object();
        w.key("server");
        w.begin_object();
        w.key("port");
        w.unsigned_integer(config.server.port);
        flag("compression_enabled", config.server.compression.enabled);
        w.key("compression_min_response_size");
        w.unsigned_integer(config.server.compression.min_response_size);
        w.end_object();
        w.key("metadata");
        w.begin_object();
        text("google_books_api_key", google);
        text("comicvine_api_key", comicvine);
        text("audible_domain", audible);
        w.end_object();
        w.end_object();
        out += '\n';
    } else {
        auto or_not_set = [](const std::optional<std::string>& v) { return v ? *v : std::string("(not set)"); };
        out += "Application:\n";
        out += fmt::format("  data_dir:           {}\n", config.app.path_config);
        out += fmt::format("  bookdrop_folder:    {}\n", config.app.bookdrop_folder);
        out += fmt::format("  version:            {}\n", config.app.version);
        out += fmt::format("  disk_type:          {}\n", config.app.disk_type);
        out += fmt::format("  cors:               {}\n", config.app.cors.allowed_origins);
        out += fmt::format("  remote_auth:        {}\n", config.app.remote_auth.enabled);
        out += fmt::format("  force_disable_oidc: {}\n", config.app.force_disable_oidc);
        out += fmt::format("  jwt_secret:         {}\n",
                           jwt_secret ? *jwt_secret : std::string("(not set: a new one is made at each start, so "
                                                                 "logins end when the server restarts)"));
        out += "\nServer:\n";
        out += fmt::format("  port:               {}\n", config.server.port);
        out += fmt::format("  compression:        {}\n", config.server.compression.enabled);
        out += fmt::format("  min_response_size:  {}\n", config.server.compression.min_response_size);
        out += "\nMetadata:\n";
        out += fmt::format("  google_books_key:   {}\n", or_not_set(google));
        out += fmt::format("  comicvine_key:      {}\n", or_not_set(comicvine));
        out += fmt::format("  audible_domain:     {}\n", or_not_set(audible));
    }
    print(out);
}

}  // namespace folioark::bin::commands::config
