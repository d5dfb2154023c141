/*
 * Holds the two answers of the docs handlers as plain structs, each naming its JSON fields in
 * json_record, so a new member reaches the client only once it is added there too.
 */
#pragma once
// The documentation listing's entries and one served page.

#include "platform/json/record.hpp"

#include <string>

namespace folioark::api::docs {

struct DocEntry {
    std::string path;
    // Everything before the last slash of the path; empty for a top-level page.
    std::string section;
    std::string title;

    static constexpr auto json_record() {
        using S = DocEntry;
        return json::record("DocEntry", json::required("path", &S::path), json::required("section", &S::section),
                            json::required("title", &S::title));
    }
};

struct DocPage {
    std::string path;
    std::string title;
    std::string markdown;

    static constexpr auto json_record() {
        using S = DocPage;
        return json::record("DocPage", json::required("path", &S::path), json::required("title", &S::title),
                            json::required("markdown", &S::markdown));
    }
};

}  // namespace folioark::api::docs
