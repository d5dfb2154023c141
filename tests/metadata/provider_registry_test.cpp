/*
 * Checks how stored settings and configuration together decide which metadata providers are
 * offered, and which key, domain and language they send. The plain tests call build_providers
 * directly and compare the search and detail maps, or read the log lines that name providers left
 * unconfigured. The ServedRegistry tests mostly take the longer path: settings are written to a
 * database, load_registry reads them, and a provider is run against the fixture server so that its
 * recorded request shows what reached it. Database and server last for a whole test, so tests that
 * loop over cases delete the stored settings and clear the server for each case.
 */
#include "metadata/registry/provider_registry.hpp"

#include "../core/db/db_test_support.hpp"
#include "core/db/database.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/app_settings.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/fixture.hpp"
#include "support/fresh_catalogue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace folioark::metadata::provider_registry {
namespace {

using core::ApiError;
using core::ApiErrorKind;
using core::db::testing::run;
using testing::FixtureServer;
using testing::LogCapture;
using testing::ManualClock;
using P = MetadataProvider;

// Reduces a provider map to its keys. The result is an ordered set, so comparisons don't depend on
// the map's type or iteration order, and a mismatch prints as a set of providers.
std::set<P> keys_of(const auto& map) {
    std::set<P> out;
    for (const auto& [k, v] : map) out.insert(k);
    return out;
}

// Offered on a default install: every provider but those needing an address or key of their own.
const std::set<P> keyless = {P::Amazon, P::Google, P::Douban, P::Lubimyczytac, P::Ranobedb, P::Audible};
// This is keyless plus GoodReads, which needs a GraphQL address, and Hardcover, which needs a
// token. The settings tests add or remove single providers from it.
const std::set<P> all_but_comicvine = {P::Amazon, P::GoodReads, P::Google,       P::Hardcover,
                                       P::Douban, P::Lubimyczytac, P::Ranobedb, P::Audible};

TEST(ProviderRegistry, WhichProvidersAreBuilt) {
    struct Case {
        const char* name;
        const char* stored;  // nullptr: nothing stored
        std::optional<std::string> comicvine_config_key;
        std::set<P> parsers;
        std::set<P> details;
        // Cases that leave this out get an address and therefore GoodReads. The cases about an
        // install without one pass an empty or blank text instead.
        std::string goodreads_graphql = "https://graphql.example/graphql";
    };
    // Both helpers take the set by value and change the copy, so the shared constants stay as they
    // are and calls can be nested.
    auto with = [](std::set<P> s, P p) {
        s.insert(p);
        return s;
    };
    auto without = [](std::set<P> s, P p) {
        s.erase(p);
        return s;
    };
    const char* token = R"({"hardcover": {"apiKey": "tok"}})";
    // Each row lists the expected search providers, then the expected detail providers. Two rows
    // are easy to misread. Where "enabled" is the text "no", the whole document is dropped, not
    // just that field, so the Hardcover token beside it is lost and Audible stays on. Where the
    // stored ComicVine key is blank, it counts as absent and the configured "cfg" takes over,
    // while a switched-off ComicVine stays off even with that configured key.
    const Case cases[] = {
        {"nothing stored, no key: Hardcover and ComicVine need theirs", nullptr, std::nullopt, with(keyless, P::GoodReads),
         {P::Audible}},
        {"a default install: nor Goodreads without its GraphQL address", nullptr, std::nullopt, keyless, {P::Audible}, ""},
        {"a blank GraphQL address is none", nullptr, std::nullopt, keyless, {P::Audible}, " \t"},
        {"a stored Hardcover token builds it in both maps", token, std::nullopt, all_but_comicvine, {P::Hardcover, P::Audible}},
        {"configured ComicVine key builds it in both maps", token, "cfg", with(all_but_comicvine, P::Comicvine),
         {P::Hardcover, P::Audible, P::Comicvine}},
        {"empty configured ComicVine key is no key", token, "", all_but_comicvine, {P::Hardcover, P::Audible}},
        {"stored ComicVine key without configuration", R"({"comicvine": {"apiKey": "k"}, "hardcover": {"apiKey": "tok"}})",
         std::nullopt, with(all_but_comicvine, P::Comicvine), {P::Hardcover, P::Audible, P::Comicvine}},
        {"blank stored ComicVine key falls back to the configuration", R"({"comicvine": {"apiKey": "  \t"}})", "cfg",
         with(with(keyless, P::GoodReads), P::Comicvine), {P::Audible, P::Comicvine}},
        {"blank stored key and no configuration: absent", R"({"comicvine": {"apiKey": " "}, "hardcover": {"apiKey": "tok"}})",
         std::nullopt, all_but_comicvine, {P::Hardcover, P::Audible}},
        {"switched off wins over a configured key", R"({"comicvine": {"enabled": false}, "hardcover": {"apiKey": "tok"}})", "cfg",
         all_but_comicvine, {P::Hardcover, P::Audible}},
        {"Audible off leaves both maps", R"({"audible": {"enabled": false}, "hardcover": {"apiKey": "tok"}})", std::nullopt,
         without(all_but_comicvine, P::Audible), {P::Hardcover}},
        {"Hardcover off leaves both maps", R"({"hardcover": {"enabled": false, "apiKey": "tok"}})", std::nullopt,
         without(all_but_comicvine, P::Hardcover), {P::Audible}},
        {"an explicit true is the same as nothing", R"({"google": {"enabled": true}, "goodReads": {"enabled": false}})",
         std::nullopt, keyless, {P::Audible}},
        {"every provider off", R"({"amazon":{"enabled":false},"comicvine":{"enabled":false},"goodReads":{"enabled":false},
            "google":{"enabled":false},"hardcover":{"enabled":false, "apiKey": "tok"},"douban":{"enabled":false},
            "lubimyczytac":{"enabled":false},"ranobedb":{"enabled":false},"audible":{"enabled":false}})",
         "cfg", {}, {}},
        {"a text that does not read as settings gives the defaults", R"({"audible": {"enabled": "no"}, "hardcover": {"apiKey": "tok"}})",
         std::nullopt, with(keyless, P::GoodReads), {P::Audible}},
        {"Hardcover without a token is not offered", R"({"hardcover": {"apiKey": ""}})", std::nullopt, with(keyless, P::GoodReads),
         {P::Audible}},
        {"nor with a blank one", R"({"hardcover": {"apiKey": " \n"}})", std::nullopt, with(keyless, P::GoodReads), {P::Audible}},
    };
    for (const auto& c : cases) {
        config::MetadataConfig config;
        config.comicvine_api_key = c.comicvine_config_key;
        config.endpoints.goodreads_graphql = c.goodreads_graphql;
        // The null check must come first, as a string can't be constructed from a null pointer. A
        // null row stands for a setting that was never stored, which differs from a stored text.
        const auto settings = MetadataProviderSettings::parse(c.stored ? std::optional<std::string>(c.stored) : std::nullopt);
        const auto registry = build_providers(config, settings);
        EXPECT_EQ(keys_of(registry.parsers), c.parsers) << c.name;
        EXPECT_EQ(keys_of(registry.detail_parsers), c.details) << c.name;
        // What is enabled but not built is exactly what the start-up names.
        std::set<P> named;
        // The two functions decide separately what is configured, so each row also holds them
        // against each other. If one began to treat a blank key differently, the sets would part.
        for (const auto& missing : unconfigured_providers(config, settings)) named.insert(missing.provider);
        std::set<P> enabled_unbuilt;
        // Only these providers depend on a key or address, so only they can be enabled and still
        // not built. One that is switched off must not be named: with every provider off, both
        // sets are empty.
        const std::pair<P, const ProviderSetting*> needing[] = {
            {P::GoodReads, &settings.good_reads}, {P::Hardcover, &settings.hardcover}, {P::Comicvine, &settings.comicvine}};
        for (const auto& [p, setting] : needing) {
            if (!registry.parsers.contains(p) && setting->is_enabled()) enabled_unbuilt.insert(p);
        }
        EXPECT_EQ(named, enabled_unbuilt) << c.name;
    }
}

TEST(ProviderRegistry, TheStartNamesEachProviderLeftOutAndItsSetting) {
    // Declared before the database, so it is destroyed after it and the directory outlasts the
    // open file.
    core::db::testing::TempDir dir;
    auto db = run(core::db::Database::connect(::folioark::testing::fresh_catalogue(dir.file("folioark.db"))));
    run(db.run_migrations());
    runtime::Runtime rt(1);
    config::MetadataConfig config;  // a default install
    {
        // The inner scope ends this capture before the second one starts, so the later check for
        // no lines sees only the second call.
        LogCapture logs("folioark_api::provider_registry");
        rt.block_on(log_unconfigured_providers(db, config));
        EXPECT_EQ(logs.lines(),
                  (std::vector<std::string>{
                      "INFO Metadata provider not offered until configured provider=Goodreads setting=metadata.endpoints.goodreads_graphql",
                      "INFO Metadata provider not offered until configured provider=Hardcover setting=metadataProviderSettings.hardcover.apiKey",
                      "INFO Metadata provider not offered until configured provider=ComicVine setting=metadata.comicvine_api_key or "
                      "metadataProviderSettings.comicvine.apiKey"}));
    }
    config.endpoints.goodreads_graphql = "https://graphql.example/graphql";
    // Each of the providers named above is now settled in a different way: GoodReads by its
    // address, Hardcover by a stored token and ComicVine by being switched off. A provider that
    // was turned off on purpose is not reported.
    run(db.write([](core::db::Connection& c) {
        core::repository::app_settings::set(c, "general", "metadata_provider_settings",
                                            R"({"hardcover": {"apiKey": "tok"}, "comicvine": {"enabled": false}})");
    }));
    LogCapture logs("folioark_api::provider_registry");
    rt.block_on(log_unconfigured_providers(db, config));
    EXPECT_TRUE(logs.lines().empty()) << logs.all();
}

// Search and detail must use one object per provider, so that whatever state the object holds is
// common to both uses.
TEST(ProviderRegistry, DetailEntriesShareTheSearchObject) {
    config::MetadataConfig config;
    config.comicvine_api_key = "k";
    const auto registry = build_providers(config, MetadataProviderSettings::parse(R"({"hardcover": {"apiKey": "tok"}})"));
    for (const auto p : {P::Hardcover, P::Audible, P::Comicvine}) {
        const auto* search = registry.find(p);
        const auto* detail = registry.find_detail(p);
        ASSERT_TRUE(search && detail);
        // Each map entry is a variant over smart pointers. Visiting it and erasing the type to
        // const void* leaves the bare address, which can be compared whichever alternative is
        // held.
        const void* a = std::visit([](const auto& x) -> const void* { return x.get(); }, *search);
        const void* b = std::visit([](const auto& x) -> const void* { return x.get(); }, *detail);
        EXPECT_EQ(a, b);
    }
    // Google is offered for search only, so the detail lookup gives a null pointer and callers
    // have to check for it.
    EXPECT_EQ(registry.find_detail(P::Google), nullptr);
}

// What the built providers send shows which key, domain and language reached them.
class ServedRegistry : public ::testing::Test {
protected:
    // The database member is new for each test, so the migrations have to run here before anything
    // is stored or loaded.
    void SetUp() override {
        FOLIOARK_REQUIRE_FIXTURE(server_);
        server_.clear();
        config_.endpoints = server_.endpoints();
        // The {domain} placeholder puts the chosen marketplace into the request path, where the
        // fixture can record it. With "co.uk" the path starts with /audible/co.uk/.
        config_.endpoints.audible = server_.base() + "/audible/{domain}";
        run(db_.run_migrations());
    }
    // Writes the same setting that load_registry reads. The lambda captures text by reference,
    // which holds because run finishes the write before store returns.
    void store(const std::string& text) {
        run(db_.write([&](core::db::Connection& c) {
            core::repository::app_settings::set(c, "general", "metadata_provider_settings", text);
        }));
    }
    ProviderRegistry load() { return rt_.block_on(load_registry(db_, config_, clock_)); }
    // Runs one Google search and returns the query of its first request as a list of name and
    // value pairs. Clearing first makes sure that request number 0 belongs to this search. An ISBN
    // is enough to trigger it, and the empty item list keeps the answer trivial. If nothing was
    // sent, the result is a null JSON value, in which param finds nothing.
    nlohmann::json google_query_of(const ProviderRegistry& registry) {
        server_.clear();
        server_.route({{"path", "/books/v1/volumes"}, {"body", R"({"items": []})"}, {"content_type", "application/json"}});
        BookQuery q;
        q.isbn = "9780000000002";
        rt_.block_on(search_provider(*registry.find(P::Google), q, {}));
        const auto sent = server_.requests();
        return sent.empty() ? nlohmann::json() : sent.at(0).at("query");
    }
    // Tells a parameter that was not sent, which gives nullopt, from one sent with an empty value.
    // The row with an empty configured Google key depends on that difference.
    static std::optional<std::string> param(const nlohmann::json& query, const std::string& name) {
        for (const auto& pair : query) {
            if (pair.at(0) == name) return pair.at(1).get<std::string>();
        }
        return std::nullopt;
    }

    FixtureServer server_;
    runtime::Runtime rt_{1};
    ManualClock clock_;
    config::MetadataConfig config_;
    // The order of these two members matters: db_ is initialised from a path inside dir_, and it
    // is destroyed first, while the directory still exists.
    core::db::testing::TempDir dir_;
    core::db::Database db_ = run(core::db::Database::connect(::folioark::testing::fresh_catalogue(dir_.file("folioark.db"))));
};

TEST_F(ServedRegistry, GoogleKeyAndLanguageByPrecedence) {
    struct Case {
        const char* name;
        const char* stored;
        std::optional<std::string> config_key;
        std::optional<std::string> key;
        std::optional<std::string> lang;
    };
    // Stored values are trimmed, and a blank one counts as absent: "  mine  " is sent as "mine",
    // while "   " gives way to "cfg". The configured key is passed on as it is, even when empty.
    // The language has no configured counterpart in these rows, so a blank one is simply not sent.
    const Case cases[] = {
        {"configured key when nothing is stored", nullptr, "cfg", "cfg", std::nullopt},
        {"an empty configured key is still sent", nullptr, "", "", std::nullopt},
        {"stored key wins, trimmed", R"({"google": {"apiKey": "  mine  ", "language": " de "}})", "cfg", "mine", "de"},
        {"blank stored key falls through", R"({"google": {"apiKey": "   ", "language": "  "}})", "cfg", "cfg", std::nullopt},
        {"no key anywhere", R"({"google": {}})", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Without this, the row stored by the case before would still be read by a case that
        // stores nothing.
        run(db_.write([](core::db::Connection& conn) { conn.execute("DELETE FROM app_settings"); }));
        if (c.stored) store(c.stored);
        config_.google_books_api_key = c.config_key;
        const auto query = google_query_of(load());
        EXPECT_EQ(param(query, "key"), c.key) << c.name;
        EXPECT_EQ(param(query, "langRestrict"), c.lang) << c.name;
    }
}

TEST_F(ServedRegistry, AudibleMarketplaceIsMatchedExactly) {
    struct Case {
        const char* stored;
        std::optional<std::string> config_domain;
        const char* path_prefix;
    };
    // Stored and configured domains are treated differently. " fr " from the settings is trimmed
    // and used, but " de" from the configuration is not trimmed, matches no marketplace and ends
    // at com. A blank stored domain falls through to the configured one. An unknown stored domain
    // such as "xx" does not: it still wins over "de" and then ends at com.
    const Case cases[] = {
        {nullptr, std::nullopt, "/audible/com/"},
        {nullptr, "co.uk", "/audible/co.uk/"},
        {nullptr, "CO.UK", "/audible/com/"},
        {nullptr, " de", "/audible/com/"},
        {R"({"audible": {"domain": " fr "}})", "de", "/audible/fr/"},
        {R"({"audible": {"domain": "  "}})", "de", "/audible/de/"},
        {R"({"audible": {"domain": "xx"}})", "de", "/audible/com/"},
    };
    for (const auto& c : cases) {
        run(db_.write([](core::db::Connection& conn) { conn.execute("DELETE FROM app_settings"); }));
        if (c.stored) store(c.stored);
        config_.audible_domain = c.config_domain;
        const auto registry = load();
        server_.clear();
        // No route is set, so the fetch has to fail; the request it leaves behind is what the test
        // is after. The id must be well formed, because one such as "short1" is refused before
        // anything is sent.
        EXPECT_THROW(rt_.block_on(fetch_provider_detail(*registry.find_detail(P::Audible), "B000000001")), ApiError);
        const auto sent = server_.requests();
        ASSERT_EQ(sent.size(), 1u);
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(sent.at(0).at("path").get<std::string>().rfind(c.path_prefix, 0), 0u)
            << sent.at(0).at("path") << " for " << c.config_domain.value_or("-");
    }
}

TEST_F(ServedRegistry, ComicVineKeyTrimmedOrFromConfiguration) {
    struct Case {
        const char* stored;
        std::optional<std::string> config_key;
        const char* sent_key;
    };
    const Case cases[] = {
        {R"({"comicvine": {"apiKey": "  stored  "}})", "cfg", "stored"},
        {R"({"comicvine": {"apiKey": "   "}})", "cfg", "cfg"},
        {nullptr, "cfg", "cfg"},
    };
    for (const auto& c : cases) {
        run(db_.write([](core::db::Connection& conn) { conn.execute("DELETE FROM app_settings"); }));
        if (c.stored) store(c.stored);
        config_.comicvine_api_key = c.config_key;
        const auto registry = load();
        server_.clear();
        // The path holds the full id with its 4050 prefix, while the body carries the bare number
        // 77. The record must come back with the prefixed form, the one that can be used to fetch
        // it again.
        server_.route({{"path", "/api/volume/4050-77/"},
                       {"body", R"({"results": {"id": 77, "name": "Saga"}})"},
                       {"content_type", "application/json"}});
        const auto found = rt_.block_on(fetch_provider_detail(*registry.find_detail(P::Comicvine), "4050-77"));
        EXPECT_EQ(found.comicvine_id, "4050-77");
        EXPECT_EQ(found.title, "Saga");
        EXPECT_EQ(param(server_.requests().at(0).at("query"), "api_key"), c.sent_key);
    }
}

TEST_F(ServedRegistry, SettingsReadFailureFallsBackToConfiguration) {
    store(R"({"audible": {"enabled": false}})");
    // Dropping the table makes the read itself fail, which is a different case from finding no
    // row. The settings stored just before would have switched Audible off, so its return shows
    // that they were not used.
    run(db_.write([](core::db::Connection& conn) { conn.execute("DROP TABLE app_settings"); }));
    config_.comicvine_api_key = "cfg";
    LogCapture logs("folioark_api::provider_registry");
    const auto registry = load();
    std::set<P> expected = all_but_comicvine;
    expected.erase(P::Hardcover);  // its token is a stored setting only
    expected.insert(P::Comicvine);
    EXPECT_EQ(keys_of(registry.parsers), expected) << "Audible is back: the stored switch could not be read";
    const auto lines = logs.lines();
    // The failure is reported once and not thrown: load has already returned a registry by now.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("WARN Could not read metadata_provider_settings; using config only error=", 0), 0u) << lines[0];
}

TEST_F(ServedRegistry, SettingsChangeAppliesToTheNextRegistry) {
    // Each load reads the settings anew, so a change needs no restart. The registry is a temporary
    // here, and the pointer from find is only tested for null within the same expression, before
    // the registry goes away.
    EXPECT_TRUE(load().find(P::Douban));
    store(R"({"douban": {"enabled": false}})");
    EXPECT_FALSE(load().find(P::Douban));
}

TEST_F(ServedRegistry, DetailErrorsByProvider) {
    const auto registry = build_providers(config_, {}, clock_);
    config::MetadataConfig with_key = config_;
    with_key.comicvine_api_key = "k";
    const auto cv = build_providers(with_key, {}, clock_);
    struct Case {
        // Points into one of the two registries above, which therefore have to outlive the table.
        const DetailParserInstance* parser;
        const char* id;
        ApiErrorKind kind;
        const char* message;
        // Tells a refusal before sending from an answer by the server. "4005-1" is turned down for
        // its prefix with 0 requests, while "4050-9" passes the checks, costs 1 request and
        // becomes NotFound because the server has no route for it.
        std::size_t requests;
    };
    const Case cases[] = {
        {registry.find_detail(P::Audible), "short1", ApiErrorKind::NotFound, "No Audible metadata found for short1", 0},
        {cv.find_detail(P::Comicvine), "4000-abc", ApiErrorKind::BadRequest, "Invalid ComicVine ID: 4000-abc", 0},
        {cv.find_detail(P::Comicvine), "abc-x", ApiErrorKind::BadRequest, "Invalid ComicVine ID: abc-x", 0},
        {cv.find_detail(P::Comicvine), "4005-1", ApiErrorKind::BadRequest,
         "Unsupported ComicVine resource prefix '4005' for id '4005-1'", 0},
        {cv.find_detail(P::Comicvine), "4050-9", ApiErrorKind::NotFound, "No ComicVine metadata found for 4050-9", 1},
    };
    EXPECT_EQ(registry.find_detail(P::Hardcover), nullptr) << "without a token Hardcover is not offered";
    for (const auto& c : cases) {
        server_.clear();
        try {
            rt_.block_on(fetch_provider_detail(*c.parser, c.id));
            ADD_FAILURE() << c.id << " found something";
        } catch (const ApiError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.id;
            EXPECT_EQ(e.payload(), c.message);
        }
        EXPECT_EQ(server_.requests().size(), c.requests) << c.id;
    }
}

}  // namespace
}  // namespace folioark::metadata::provider_registry
