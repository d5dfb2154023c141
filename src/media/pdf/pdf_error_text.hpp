#pragma once
// What the PDF library says went wrong with a document, without the path it was opened by: the
// path is a copy in the server's cache (or a spool file), which a client must not be shown and
// the user does not know the file by. Callers name the user's file themselves.

#include <qpdf/QPDFExc.hh>

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <string>

namespace folioark::media::pdf {

inline std::string error_text_without_path(const std::exception& error, const std::filesystem::path& path) {
    if (const auto* parse = dynamic_cast<const QPDFExc*>(&error)) {
        std::string where = parse->getObject();
        if (parse->getFilePosition() > 0) {
            if (!where.empty()) where += ", ";
            where += fmt::format("offset {}", parse->getFilePosition());
        }
        return where.empty() ? parse->getMessageDetail() : fmt::format("{}: {}", where, parse->getMessageDetail());
    }
    // Other failures (opening or reading the file) put the path in their text.
    std::string text = error.what();
    const std::string name = path.string();
    if (name.empty()) return text;
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at)) text.replace(at, name.size(), "the file");
    return text;
}

}  // namespace folioark::media::pdf
