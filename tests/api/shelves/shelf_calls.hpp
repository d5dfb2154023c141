#pragma once
// One request of the magic-shelf tests over real HTTP: its status, its text and its JSON body
// (discarded when it is none). A body of thousands of rules goes through a file: an argument
// that long fails the spawn.

#include "../router/app_fixture.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace folioark::api::testing {

struct ShelfAnswer {
    int status = 0;
    nlohmann::json body;
    std::string text;
};

// `credentials`: the curl arguments that sign the request in.
inline ShelfAnswer shelf_call(AppFixture& app, const std::string& method, const std::string& path,
                              const std::vector<std::string>& credentials, const std::optional<std::string>& body) {
    std::vector<std::string> args{"-g", "-X", method, "-w", "\n%{http_code}", app.url(path)};
    args.insert(args.end(), credentials.begin(), credentials.end());
    const auto file = app.dir() / "body.json";
    if (body) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << *body;
        args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", "@" + file.string()});
    }
    const auto out = curl(args).out;
    const auto nl = out.rfind('\n');
    ShelfAnswer a;
    a.status = std::stoi(out.substr(nl + 1));
    a.text = out.substr(0, nl);
    if (!a.text.empty()) a.body = nlohmann::json::parse(a.text, nullptr, false);
    return a;
}

}  // namespace folioark::api::testing
