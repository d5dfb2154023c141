// Prints what the reference pages are written from, as one JSON document on standard output:
// every route of the router (method, path, who may call it, the refusals of that access, the
// body and query it declares), every configuration key with its default, and the single-name
// environment variables, and the tables of what a caller can make the server keep.

#include "api/router/route_catalogue.hpp"
#include "config/app_config.hpp"
#include "core/users/kept_reference.hpp"
#include "platform/json/writer.hpp"

#include <initializer_list>
#include <iostream>
#include <string_view>
#include <utility>

int main() {
    using namespace folioark;
    std::string out;
    json::Writer w(out, json::Writer::Layout::pretty);
    // One object of text members per row of a table.
    const auto row = [&w](std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
        w.begin_object();
        for (const auto& [key, value] : members) {
            w.key(key);
            w.string(value);
        }
        w.end_object();
    };
    w.begin_object();
    w.key("routes");
    w.begin_array();
    for (const auto& entry : api::route_catalogue()) {
        const std::string access = api::access_text(entry.access);
        const std::string errors = api::route_errors(entry);
        const std::string request = api::request_text(entry.request);
        row({{"method", entry.method}, {"path", entry.path}, {"access", access}, {"errors", errors}, {"request", request}});
    }
    w.end_array();
    w.key("settings");
    w.begin_array();
    for (const auto& setting : config::setting_keys()) row({{"key", setting.key}, {"default", setting.default_value}});
    w.end_array();
    w.key("variables");
    w.begin_array();
    for (const auto& variable : config::single_name_variables()) {
        row({{"variable", variable.variable}, {"key", variable.key}});
    }
    w.end_array();
    w.key("kept");
    w.string(core::users::kept_reference_markdown());
    w.end_object();
    std::cout << out << '\n';
    return 0;
}
