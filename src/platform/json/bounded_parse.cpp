#include "platform/json/bounded_parse.hpp"

#include <nlohmann/json.hpp>

namespace folioark::json {

nlohmann::json parse_outside(std::string_view text, std::string* error) {
    bool too_deep = false;
    // The callback sees each value's depth as it opens; once one is too deep nothing more is
    // kept, so the rest is only scanned.
    const nlohmann::json::parser_callback_t keep = [&too_deep](int depth, nlohmann::json::parse_event_t event,
                                                                nlohmann::json&) {
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            depth >= max_outside_depth) {
            too_deep = true;
        }
        return !too_deep;
    };
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(text.begin(), text.end(), keep);
    } catch (const nlohmann::json::exception& e) {
        if (error) *error = e.what();
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    if (too_deep) {
        if (error) *error = "arrays and objects nest more than " + std::to_string(max_outside_depth) + " levels deep";
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    return value;
}

}  // namespace folioark::json
