#pragma once
// One request to the served application through curl: status, header fields (names in lower
// case) and body.

#include "../router/app_fixture.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

// A namespace of its own: other test files define helpers of the same names with other
// members, and one program must not hold two definitions of one class.
namespace folioark::api::testing::served_calls {

struct Answer {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string text;
    nlohmann::json body;
};

inline Answer call(const AppFixture& app, const std::string& method, const std::string& path,
                   const std::string& token = "", std::optional<std::string> json_body = std::nullopt,
                   std::vector<std::string> headers = {}) {
    std::vector<std::string> args{"-X", method, "-D", "-", "--path-as-is", app.url(path)};
    if (method == "HEAD") args = {"-I", "-D", "-", "--path-as-is", app.url(path)};
    if (!token.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + token});
    if (json_body) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", *json_body});
    for (const auto& h : headers) args.insert(args.end(), {"-H", h});
    const std::string out = curl(args).out;
    Answer a;
    const auto split = out.find("\r\n\r\n");
    const std::string head = out.substr(0, split);
    a.text = split == std::string::npos ? std::string() : out.substr(split + 4);
    std::size_t pos = 0;
    bool first = true;
    while (pos < head.size()) {
        auto end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        const std::string line = head.substr(pos, end - pos);
        if (first) {
            a.status = std::stoi(line.substr(line.find(' ') + 1, 3));
            first = false;
        } else if (const auto colon = line.find(':'); colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            a.headers[name] = line.substr(colon + 2);
        }
        pos = end + 2;
    }
    a.body = nlohmann::json::parse(a.text, nullptr, false);
    return a;
}

}  // namespace folioark::api::testing::served_calls

namespace folioark::api::testing {
using namespace served_calls;
}  // namespace folioark::api::testing
