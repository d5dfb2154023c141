#include "bin/commands/config.hpp"

#include "bin/commands/common.hpp"
#include "platform/json/writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace folioark::bin::commands::config {

namespace {

using folioark::config::SettingValue;
using Value = decltype(SettingValue::value);

// Credentials that open something by themselves (the store, the OpenID client, the first-run
// setup) are left out whole; the signing secret and the provider keys show their first bytes,
// enough to tell which one is loaded.
enum class Shown : std::uint8_t { plain, masked, hidden };

Shown shown_as(std::string_view key) {
    if (key.starts_with("app.oidc.") || key == "app.setup_token" || key == "storage.key" || key == "storage.secret") {
        return Shown::hidden;
    }
    if (key == "app.jwt_secret" || key == "metadata.google_books_api_key" || key == "metadata.comicvine_api_key" ||
        key == "metadata.goodreads_api_key") {
        return Shown::masked;
    }
    return Shown::plain;
}

struct Section {
    std::string_view prefix;  // "app."
    std::string_view json_key;
    std::string_view title;
    // Keys that open the section, in this order, in each form; the others follow as declared.
    std::vector<std::string_view> text_lead;
    std::vector<std::string_view> json_lead;
};

const std::array<Section, 4>& sections() {
    static const std::array<Section, 4> all{{
        {"app.", "app", "Application",
         {"path_config", "bookdrop_folder", "version", "disk_type", "cors.allowed_origins", "remote_auth.enabled",
          "force_disable_oidc", "jwt_secret"},
         {"path_config", "bookdrop_folder", "version", "cors.allowed_origins", "remote_auth.enabled",
          "force_disable_oidc", "disk_type", "jwt_secret"}},
        {"server.", "server", "Server", {"port", "compression.enabled", "compression.min_response_size"},
         {"port", "compression.enabled", "compression.min_response_size"}},
        {"metadata.", "metadata", "Metadata", {"google_books_api_key", "comicvine_api_key", "audible_domain"},
         {"google_books_api_key", "comicvine_api_key", "audible_domain"}},
        {"storage.", "storage", "Storage", {}, {}},
    }};
    return all;
}

// The name within its section: "remote_auth.header_user" becomes "remote_auth_header_user".
std::string flat_name(std::string_view rest) {
    std::string name(rest);
    std::replace(name.begin(), name.end(), '.', '_');
    return name;
}

// The text form's labels that are not the key's own name.
std::string text_label(std::string_view key, std::string_view rest) {
    static const std::array<std::pair<std::string_view, std::string_view>, 7> labels{{
        {"app.path_config", "data_dir"},
        {"app.cors.allowed_origins", "cors"},
        {"app.remote_auth.enabled", "remote_auth"},
        {"server.compression.enabled", "compression"},
        {"server.compression.min_response_size", "min_response_size"},
        {"metadata.google_books_api_key", "google_books_key"},
        {"metadata.comicvine_api_key", "comicvine_key"},
    }};
    for (const auto& [k, label] : labels) {
        if (k == key) return std::string(label);
    }
    return flat_name(rest);
}

struct Entry {
    std::string key;   // dotted
    std::string rest;  // within the section
    Value value;
};

// The section's shown entries, the lead keys first.
std::vector<Entry> ordered(const std::vector<Entry>& entries, const std::vector<std::string_view>& lead) {
    std::vector<Entry> out;
    for (const auto name : lead) {
        for (const auto& e : entries) {
            if (e.rest == name) out.push_back(e);
        }
    }
    for (const auto& e : entries) {
        if (std::find(lead.begin(), lead.end(), e.rest) == lead.end()) out.push_back(e);
    }
    return out;
}

std::string as_text(const Value& value) {
    if (const auto* t = std::get_if<std::string>(&value)) return *t;
    if (const auto* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
    if (const auto* n = std::get_if<std::uint64_t>(&value)) return std::to_string(*n);
    return "(not set)";
}

}  // namespace

std::optional<std::string> redact(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    return folioark::config::mask_secret(*value);
}

void show(const folioark::config::AppConfig& config, bool json, bool no_redact) {
    // None configured: the secret in the record is this process's own, made afresh by every
    // start (and by this command), so showing it, masked or not, would pass it off as stored.
    const bool jwt_secret_set = config.app.jwt_secret != folioark::config::default_jwt_secret();

    // Masked once, before the form is chosen, so that both forms show the same values.
    std::vector<std::vector<Entry>> shown(sections().size());
    for (auto& setting : folioark::config::setting_values(config)) {
        const Shown how = shown_as(setting.key);
        if (how == Shown::hidden) continue;
        if (setting.key == "app.jwt_secret" && !jwt_secret_set) setting.value = std::monostate{};
        if (how == Shown::masked && !no_redact) {
            if (const auto* t = std::get_if<std::string>(&setting.value)) setting.value = folioark::config::mask_secret(*t);
        }
        for (std::size_t i = 0; i < sections().size(); ++i) {
            const auto prefix = sections()[i].prefix;
            if (!setting.key.starts_with(prefix)) continue;
            std::string rest = setting.key.substr(prefix.size());
            shown[i].push_back({std::move(setting.key), std::move(rest), std::move(setting.value)});
            break;
        }
    }

    std::string out;
    if (json) {
        json::Writer w(out, json::Writer::Layout::pretty);
        w.begin_object();
        for (std::size_t i = 0; i < sections().size(); ++i) {
            w.key(sections()[i].json_key);
            w.begin_object();
            for (const auto& e : ordered(shown[i], sections()[i].json_lead)) {
                w.key(flat_name(e.rest));
                if (const auto* t = std::get_if<std::string>(&e.value)) w.string(*t);
                else if (const auto* b = std::get_if<bool>(&e.value)) w.boolean(*b);
                else if (const auto* n = std::get_if<std::uint64_t>(&e.value)) w.unsigned_integer(*n);
                else w.null();
            }
            w.end_object();
        }
        w.end_object();
        out += '\n';
    } else {
        for (std::size_t i = 0; i < sections().size(); ++i) {
            if (i > 0) out += '\n';
            out += fmt::format("{}:\n", sections()[i].title);
            for (const auto& e : ordered(shown[i], sections()[i].text_lead)) {
                std::string value = as_text(e.value);
                if (e.key == "app.jwt_secret" && !jwt_secret_set) {
                    value = "(not set: a new one is made at each start, so logins end when the server restarts)";
                }
                // Values begin in one column; a longer label keeps one space before its value.
                const std::string label = text_label(e.key, e.rest) + ":";
                out += fmt::format("  {:<{}}{}\n", label, std::max<std::size_t>(20, label.size() + 1), value);
            }
        }
    }
    print(out);
}

}  // namespace folioark::bin::commands::config
