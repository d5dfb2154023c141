#pragma once
// What a log line shows of a request's path or target. Either may carry a credential that only
// the layers above can tell from the rest (a device's token as a path segment, an access token
// in the query), so the transport and the router show a request only through the form the
// server was given (ServerOptions::logged_target), never its path or target as they came.

#include "platform/http/request.hpp"

#include <string>
#include <string_view>

namespace folioark::http {

// A path, or a path and its query, as a log line may show it.
using LoggedForm = std::string (*)(std::string_view target);

// The form a request's server shows targets in; the server puts it into the context of every
// request it reads.
struct LoggedTargetForm {
    LoggedForm form = nullptr;
};

// `target` through `form`. Without a form, the path alone: which query values are secret
// only the layers above know.
std::string logged_target(LoggedForm form, std::string_view target);

// The request's path (without its query) through the form of the server that read it.
std::string logged_path(const Request& req);

}  // namespace folioark::http
