#pragma once
// Where the metadata providers send their requests. The defaults are the real services;
// each can be pointed elsewhere (a mirror, a local stand-in for tests) under
// metadata.endpoints. These addresses come from the administrator's configuration, so the
// policy that refuses private addresses in user-given URLs does not apply to them; the
// addresses their redirects lead to are another's choice, and `allow_redirect` judges them.

#include "platform/http_client/address_check.hpp"

#include <string>

namespace folioark::config {

struct ProviderEndpoints {
    std::string google_books = "https://www.googleapis.com";
    // The API root; request paths ("books", "staff", "book/{id}") are appended to it.
    std::string ranobedb = "https://ranobedb.org/api/v0/";
    // Cover file names are appended to it.
    std::string ranobedb_images = "https://images.ranobedb.org/";
    // The main site's origin, sent as the origin header of every Douban request.
    std::string douban = "https://www.douban.com";
    std::string douban_search = "https://search.douban.com";
    std::string douban_book = "https://book.douban.com";
    std::string lubimyczytac = "https://lubimyczytac.pl";
    std::string duckduckgo = "https://duckduckgo.com";
    std::string audnexus = "https://api.audnex.us";
    // "{domain}" stands for the marketplace suffix ("com", "co.uk" ...).
    std::string audible = "https://api.audible.{domain}";
    // The API root; resource paths ("search/", "volumes/" ...) are appended to it.
    std::string comicvine = "https://comicvine.gamespot.com/api";
    // "{domain}" stands for the configured store domain suffix.
    std::string amazon = "https://www.amazon.{domain}";
    // The GraphQL API (metadata search and reading-progress push) and the website its book
    // pages link to.
    std::string hardcover = "https://api.hardcover.app/v1/graphql";
    std::string hardcover_website = "https://hardcover.app";
    // The website (autocomplete, ISBN redirect, book pages) and the GraphQL service that
    // serves its book records; the latter has no public default and must be configured.
    std::string goodreads = "https://www.goodreads.com";
    std::string goodreads_graphql;
    // The check of every redirect hop of the providers' requests (the server's address policy,
    // set when it starts). Not configurable; without one no redirect is followed.
    http_client::AddressCheck allow_redirect;
};

}  // namespace folioark::config
