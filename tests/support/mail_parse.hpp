#pragma once
// A mail as Python's email package reads it (tests/support/parse_mail.py): the outside
// reader the tests hold our message bytes against.

#include "support/process.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

namespace folioark::testing {

inline nlohmann::json parse_mail_with_python(const std::string& message) {
    TempDir dir;
    const auto file = dir.path() / "mail.eml";
    std::ofstream(file, std::ios::binary) << message;
    const auto script = std::filesystem::path(FOLIOARK_SOURCE_DIR) / "tests/support/parse_mail.py";
    const auto result = run_process({"/usr/bin/python3", script.string(), file.string()});
    if (result.exit_code != 0) return nlohmann::json{{"error", result.err}};
    return nlohmann::json::parse(result.out, nullptr, false);
}

}  // namespace folioark::testing
