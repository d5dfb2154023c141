#pragma once
// A request refused before (or instead of) the handler's own work, answered with a status
// and a plain-text body. Extractors throw it; the router turns it into the response.

#include <exception>
#include <string>

namespace folioark::http {

class Rejected : public std::exception {
public:
    Rejected(int status, std::string text) : status_(status), text_(std::move(text)) {}
    int status() const { return status_; }
    const std::string& text() const { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    int status_;
    std::string text_;
};

}  // namespace folioark::http
