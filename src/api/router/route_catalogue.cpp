/*
 * Turns a route's declaration into the short texts of an API reference: who may call it, which
 * errors it can answer and what it takes as input. Nothing here enforces access. The access texts
 * and the access errors come from two separate switches over the same kinds, so a new kind needs a
 * case in both; the full error text starts from the access errors and appends what the route's
 * other limits add.
 */
#include "api/router/route_catalogue.hpp"

#include "api/users/records.hpp"
#include "platform/json/write.hpp"

#include <fmt/format.h>

namespace folioark::api {

namespace {

// The member of the users API's permission record that grants `right`: the record is built
// with that one flag set and the member that comes out true is taken, so the reference names
// exactly what an administrator sends in PUT /api/v1/users/{id}.
std::string permission_member(auth::Permission right) {
    users::UserPermissionsDto only;
    std::size_t index = 0;
// Expanded once per flag, with index counting up each time, so the flag at position n of the list
// is set when right has the value n. The enumerators must therefore keep the order of the flag
// list, or the reference would name the wrong right.
#define FOLIOARK_PERMISSION_ONLY(name, column) only.column = index++ == static_cast<std::size_t>(right);
    FOLIOARK_PERMISSION_FLAGS(FOLIOARK_PERMISSION_ONLY)
#undef FOLIOARK_PERMISSION_ONLY
    const std::string text = json::write_json(only);
    // The match starts at the quote that closes the member name, and relies on the writer putting
    // no space after the colon. In {"a":false,"b":true} it is found at 13, the opening quote at
    // 11, and the one character between them, "b", is returned.
    const std::size_t value = text.find("\":true");
    // No member came out true, so the column name stands in for it.
    if (value == std::string::npos) return std::string(auth::column_name(right));
    const std::size_t start = text.rfind('"', value - 1);
    return text.substr(start + 1, value - start - 1);
}

}  // namespace

std::string access_text(const Access& access) {
    switch (access.kind) {
        case AccessKind::Anonymous: return "anyone";
        case AccessKind::SignedIn: return "signed in";
        case AccessKind::Admin:
            return access.checked_by_handler ? "administrator, checked once the request is read" : "administrator";
        case AccessKind::Permission:
            if (access.checked_by_handler) {
                return fmt::format("right `{}`, checked once the request is read", permission_member(access.right));
            }
            return fmt::format("right `{}`", permission_member(access.right));
        case AccessKind::OpdsUser: return "OPDS account (HTTP Basic)";
        case AccessKind::KoreaderUser: return "KOReader account (`x-auth-user`, `x-auth-key`)";
        case AccessKind::KoboUser: return "Kobo device token in the path";
    }
    return "anyone";
}

std::string access_errors(const Access& access) {
    switch (access.kind) {
        case AccessKind::Anonymous: return "";
        case AccessKind::SignedIn: return "401";
        // The 403 text is the refusal message the route itself declares, whereas the device
        // accounts further down have fixed messages.
        case AccessKind::Admin: return fmt::format("401; 403 \"{}\"", access.denied);
        case AccessKind::Permission: return fmt::format("401; 403 \"{}\"", access.denied);
        // As the device resolvers refuse: a wrong credential, the right missing, and a source
        // locked out after repeated failures.
        case AccessKind::OpdsUser: return "401; 403 \"OPDS access not permitted\"; 429";
        case AccessKind::KoreaderUser: return "401; 403 \"KOReader sync permission required\"; 429";
        case AccessKind::KoboUser: return "401; 403 \"Kobo sync permission required\"; 429";
    }
    return "";
}

// Parts are joined with "; " only when something precedes them, since an anonymous route starts
// with an empty text. A signed-in route with a limit of 100 items and heavy reads gives "401; 400
// past 100 list items; 503 past the heavy-read limit".
std::string route_errors(const CatalogueEntry& entry) {
    std::string errors = access_errors(entry.access);
    if (entry.refuses_other_libraries) {
        if (!errors.empty()) errors += "; ";
        errors += "403 \"No access to this library\"";
    }
    // A limit of zero means none is declared and adds nothing.
    if (entry.max_list_items) {
        if (!errors.empty()) errors += "; ";
        errors += fmt::format("400 past {} list items", entry.max_list_items);
    }
    if (entry.cost == ReadCost::Heavy) {
        if (!errors.empty()) errors += "; ";
        errors += "503 past the heavy-read limit";
    }
    if (entry.calls_out) {
        if (!errors.empty()) errors += "; ";
        errors += "429 past the caller's share of outside requests; 503 past the server's";
    }
    return errors;
}

// The separator depends on whether a body was written first, so a route with only a query starts
// directly with "query", and one with neither gives an empty text.
std::string request_text(const RequestShape& request) {
    std::string out;
    if (!request.body.empty()) out = "body `" + request.body + "`";
    if (!request.query.empty()) out += (out.empty() ? "query `" : "; query `") + request.query + "`";
    return out;
}

}  // namespace folioark::api
