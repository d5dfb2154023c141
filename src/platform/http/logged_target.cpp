/*
 * Gives the loggable text of a request's target: through the form in the request context, or cut
 * at '?' without one.
 */
#include "platform/http/logged_target.hpp"

namespace folioark::http {

std::string logged_target(LoggedForm form, std::string_view target) {
    if (form) return form(target);
    return std::string(target.substr(0, target.find('?')));
}

std::string logged_path(const Request& req) {
    const auto* shown = req.context().get<LoggedTargetForm>();
    return logged_target(shown ? shown->form : nullptr, req.path());
}

}  // namespace folioark::http
