#pragma once
// A request refused before (or instead of) the handler's own work, answered with a status
// and a plain-text body. Extractors throw it; the router turns it into the response.

#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace folioark::http {

class Rejected : public std::exception {
public:
    Rejected(int status, std::string text) : status_(status), text_(std::move(text)) {}
    // A refusal whose protocol names a header of its own (a challenge, say).
    Rejected& with_header(std::string name, std::string value) {
        headers_.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    int status() const { return status_; }
    const std::string& text() const { return text_; }
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    int status_;
    std::string text_;
    std::vector<std::pair<std::string, std::string>> headers_;
};

}  // namespace folioark::http
