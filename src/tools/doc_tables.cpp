// Prints what the reference pages are written from, as one JSON document on standard output:
// every route of the router (method, path, who may call it, the refusals of that access), every
// configuration key with its default, and the single-name environment variables.

#include "api/router/route_catalogue.hpp"
#include "config/app_config.hpp"
#include "platform/json/writer.hpp"

#include <iostream>

int main() {
    using namespace folioark;
    std::string out;
    json::Writer w(out, json::Writer::Layout::pretty);
    w.begin_object();
    w.key("routes");
    w.begin_array();
    for (const auto& entry : api::route_catalogue()) {
        w.begin_object();
        w.key("method");
        w.string(entry.method);
        w.key("path");
        w.string(entry.path);
        w.key("access");
        w.string(api::access_text(entry.access));
        w.key("errors");
        w.string(api::access_errors(entry.access));
        w.end_object();
    }
    w.end_array();
    w.key("settings");
    w.begin_array();
    for (const auto& setting : config::setting_keys()) {
        w.begin_object();
        w.key("key");
        w.string(setting.key);
        w.key("default");
        w.string(setting.default_value);
        w.end_object();
    }
    w.end_array();
    w.key("variables");
    w.begin_array();
    for (const auto& variable : config::single_name_variables()) {
        w.begin_object();
        w.key("variable");
        w.string(variable.variable);
        w.key("key");
        w.string(variable.key);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    std::cout << out << '\n';
    return 0;
}
