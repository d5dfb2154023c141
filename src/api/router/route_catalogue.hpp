#pragma once
// The routes the assembled router serves, as data: method, full path pattern and declared
// access, one entry per table row in the order the groups join. The API reference is written
// from this list and checked against it, so a route added without its reference row, or a row
// left behind by a removed route, shows up.

#include "api/app/route.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace folioark::api {

struct CatalogueEntry {
    std::string method;  // "GET", "POST" ...
    // The group prefix joined with the row's path ("/" under a prefix is the prefix itself).
    std::string path;
    Access access;
    // The declared maximum of the lists the route takes (zero: it takes none).
    std::size_t max_list_items = 0;
    // What it reads from the body and the query, as the reference shows it.
    RequestShape request;
    // Whether it runs within a heavy read.
    ReadCost cost = ReadCost::Light;
    // Whether it answers 403 "No access to this library" for another library's book or library.
    bool refuses_other_libraries = false;
    // Whether it holds an outward place (RouteSpec::outward).
    bool calls_out = false;
    // Whether only the server's own pages may send it (RouteSpec::own_pages_only).
    bool own_pages_only = false;
};

// Every row of every route group, the STOMP socket included (it needs a broker only to be
// served), and a group's fallback as "{*rest}" under its prefix, once per method.
std::vector<CatalogueEntry> route_catalogue();
// The paths of the catalogue's own-pages-only routes (RouteSpec::own_pages_only).
std::vector<std::string> own_pages_paths();

// Who may call a route, as the reference shows it: "anyone", "signed in", "administrator",
// "right `canUpload`" (the member of the user's permissions that grants it), or the device
// credential.
std::string access_text(const Access& access);

// The refusals the declared access itself answers, before the handler runs ("401; 403 \"…\"").
// Empty for anonymous routes. The device kinds' texts are those their resolvers in
// api/device_auth give.
std::string access_errors(const Access& access);

// The refusals the reference shows for a route: those of its access, then the one of a list
// over its declared maximum ("400 past 1000 list items"), then the one of a heavy read that
// could not start or finish within the heavy-read time limit ("503 past the heavy-read limit").
std::string route_errors(const CatalogueEntry& entry);

// What a route reads, as the reference shows it: "body `{…}`", "query `year: integer`", both
// joined by "; ", or empty when the row declares neither.
std::string request_text(const RequestShape& request);

}  // namespace folioark::api
