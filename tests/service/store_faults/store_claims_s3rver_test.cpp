// Whose a store is, against s3rver behind the fault proxy and against local store directories:
// key spaces that hold one another are refused both ways, a store that does not answer the
// check is written to and collected from by no one, two first starts at once leave one
// winner, and a collection never touches a nested catalogue's objects. For each, nothing of
// the other catalogue is written over or collected.

#include "service/libraries/orphan_collection.hpp"
#include "service/libraries/store_claim.hpp"

#include "core/blob/s3_fault_proxy.hpp"
#include "core/blob/s3rver_peer.hpp"
#include "core/db/db_test_support.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/catalogue.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "support/peer.hpp"
#include "support/fresh_catalogue.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

namespace folioark::service::libraries {
namespace {

using core::db::testing::run;
namespace blob = core::blob;

constexpr const char* kOld = "2000-01-01T00:00:00.000Z";

// A migrated catalogue of its own, with its name.
struct Catalogue {
    core::db::testing::TempDir dir;
    core::db::Database db = run(core::db::Database::connect(::folioark::testing::fresh_catalogue(dir.file("folioark.db"))));
    std::string name;
    Catalogue() {
        run(db.run_migrations());
        name = *run(db.read([](core::db::Connection& c) { return core::repository::catalogue::catalogue_id(c); }));
    }
};

std::string put(const blob::BlobStore& store, const std::string& key, const std::string& bytes) {
    run(blob::Unrecorded::put_bytes(store, key, bytes));
    return key;
}

std::string read(const blob::BlobStore& store, const std::string& key) {
    return run(blob::Unrecorded::get_bytes(store, key, 1 << 20));
}

// What a claim attempt came to: the winner's name, "refused", or the store's error.
runtime::Task<std::string> attempt(const Catalogue& catalogue, const blob::BlobStore& store) {
    try {
        co_return co_await claim_store(catalogue.db, store, "the store", catalogue.dir.file("folioark.db"));
    } catch (const StoreClaimRefused&) {
        co_return std::string("refused");
    } catch (const core::ApiError& e) {
        co_return "error: " + e.text();
    }
}

runtime::Task<std::vector<std::string>> at_once(const Catalogue& a, const blob::BlobStore& sa, const Catalogue& b,
                                                const blob::BlobStore& sb, const Catalogue& c,
                                                const blob::BlobStore& sc) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto [x, y, z] = co_await (attempt(a, sa) && attempt(b, sb) && attempt(c, sc));
    co_return std::vector<std::string>{x, y, z};
}

// Of three catalogues claiming one fresh store at once, exactly one holds it, and every other
// one is refused or told it could not claim; none goes on as the store's.
void expect_one_winner(const std::vector<std::string>& outcomes, const std::vector<const Catalogue*>& catalogues,
                       const std::optional<std::string>& standing) {
    int winners = 0;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        if (outcomes[i] == catalogues[i]->name) {
            ++winners;
            EXPECT_EQ(standing, catalogues[i]->name);
        } else {
            EXPECT_TRUE(outcomes[i] == "refused" || outcomes[i].starts_with("error: ")) << outcomes[i];
        }
    }
    EXPECT_EQ(winners, 1) << outcomes[0] << " / " << outcomes[1] << " / " << outcomes[2];
}

class StoreClaims : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        peer = blob::testing::S3rverPeer::get(&why);
        if (!peer) FOLIOARK_PEER_MISSING(why);
        proxy = std::make_unique<blob::testing::S3FaultProxy>(peer->endpoint());
    }
    void TearDown() override {
        if (proxy) proxy->clear();
    }
    // A handle on `prefix` of the bucket, through the proxy.
    blob::BlobStoreHandle bucket(const std::string& prefix) {
        auto settings = peer->settings(prefix);
        settings.endpoint = proxy->endpoint();
        settings.cache_dir = dir.path() / "cache";
        settings.retry_initial_backoff = std::chrono::milliseconds(1);
        settings.retry_max = 1;
        return blob::open_store(settings);
    }
    blob::BlobStoreHandle local(const std::filesystem::path& root) {
        blob::StoreSettings settings;
        return blob::open_local_store(root, dir.path() / "cache", settings);
    }
    void faults(const nlohmann::json& rules) { proxy->set_rules(rules.dump()); }

    blob::testing::S3rverPeer* peer = nullptr;
    std::unique_ptr<blob::testing::S3FaultProxy> proxy;
    core::db::testing::TempDir dir;
    std::string space = "claims-" + crypto::uuid_v4();
};

TEST_F(StoreClaims, KeySpacesThatHoldOneAnotherAreRefusedBothWays) {
    struct Case {
        const char* name;
        bool s3;
        std::string first;
        std::string second;
        const char* says;
    };
    const Case cases[] = {
        {"bucket root, then a prefix inside it", true, "", "/books", "lies inside the key space of"},
        {"a prefix, then the root around it", true, "/books", "", "holds the key space of"},
        {"nested prefixes, the deeper second", true, "/a", "/a/b/c", "lies inside the key space of"},
        {"nested prefixes, the deeper first", true, "/a/b", "/a", "holds the key space of"},
        {"local directory, then one inside it", false, "", "/books", "lies inside the key space of"},
        {"local directory, then the one around it", false, "/books", "", "holds the key space of"},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a space of its own: the root of the case stands for the bucket's root.
        const std::string root = space + "-" + std::to_string(++round);
        const auto open = [&](const std::string& below) {
            return c.s3 ? bucket(root + below) : local(dir.path() / (root + below));
        };
        Catalogue first, second;
        auto theirs = open(c.first);
        ASSERT_EQ(run(claim_store(first.db, *theirs, "the first store", "/first/folioark.db")), first.name);
        const auto book = put(*theirs, "books/1/1.epub", "the first catalogue's book");
        auto ours = open(c.second);
        try {
            run(claim_store(second.db, *ours, "the second store", "/second/folioark.db"));
            ADD_FAILURE() << "a store overlapping another catalogue's was claimed";
        } catch (const StoreClaimRefused& e) {
            const std::string text = e.what();
            for (const std::string& part : {std::string("the second store"), first.name, second.name, std::string(c.says)}) {
                EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
            }
        }
        // Nothing of the first was written over, and the second wrote nothing.
        EXPECT_EQ(run(read_store_claim(*theirs)), first.name);
        EXPECT_EQ(read(*theirs, book), "the first catalogue's book");
        EXPECT_FALSE(run(ours->exists(std::string(store_claim_key))));
        // The first still starts on its own store.
        EXPECT_EQ(run(claim_store(first.db, *theirs, "the first store", "/first/folioark.db")), first.name);
    }
}

// Prefixes side by side share a beginning of their text but no key: both are taken.
TEST_F(StoreClaims, PrefixesSideBySideAreBothTaken) {
    Catalogue a, b;
    EXPECT_EQ(run(claim_store(a.db, *bucket(space + "/a"), "a", "/a")), a.name);
    EXPECT_EQ(run(claim_store(b.db, *bucket(space + "/ab"), "ab", "/ab")), b.name);
}

// A store that does not answer the claim's HEAD: the check fails without claiming, and a
// collection that cannot re-read the claim deletes nothing and fails.
TEST_F(StoreClaims, AStoreThatDoesNotAnswerTheCheckIsNeitherClaimedNorCollected) {
    Catalogue ours;
    auto store = bucket(space);
    const auto claim_path = space + "/" + std::string(store_claim_key);
    faults({{{"method", "HEAD"}, {"key", claim_path}, {"action", "status"}, {"status", 503}, {"code", "SlowDown"}}});
    try {
        run(claim_store(ours.db, *store, "the store", "/ours"));
        ADD_FAILURE() << "claimed";
    } catch (const StoreClaimRefused& e) {
        ADD_FAILURE() << "a store that did not answer was taken for another catalogue's: " << e.what();
    } catch (const core::ApiError& e) {
        EXPECT_EQ(e.storage_fault(), core::StorageFault::Throttled) << e.text();
    }
    proxy->clear();
    EXPECT_FALSE(run(store->exists(std::string(store_claim_key))));

    run(write_store_claim(*store, ours.name));
    const auto orphan = put(*store, "books/9/9.epub", "no row names it");
    faults({{{"method", "HEAD"}, {"key", claim_path}, {"action", "status"}, {"status", 503}, {"code", "SlowDown"}},
            {{"method", "GET"}, {"query", "list-type=2"}, {"action", "age_listing"}, {"last_modified", kOld}}});
    runtime::CancellationToken never;
    try {
        run(collect_orphan_objects(ours.db, *store, never, false));
        ADD_FAILURE() << "the collection went on without its claim";
    } catch (const core::ApiError& e) {
        EXPECT_NE(e.text().find("Stopped before deleting the orphans of books/"), std::string::npos) << e.text();
    }
    proxy->clear();
    EXPECT_TRUE(run(store->exists(orphan)));
    // Once the store answers, the same collection collects it.
    faults({{{"method", "GET"}, {"query", "list-type=2"}, {"action", "age_listing"}, {"last_modified", kOld}}});
    EXPECT_NE(run(collect_orphan_objects(ours.db, *store, never, false)).find("1 orphans, 1 deleted"), std::string::npos);
    EXPECT_FALSE(run(store->exists(orphan)));
}

// A collection whose store holds the claim of a catalogue at a prefix inside its own (a store
// shared before such claims were refused, as the bucket's root and STORAGE_PREFIX=books) leaves
// everything in that space alone, its own payloads among them since it cannot tell them apart,
// and collects elsewhere; a claim naming another catalogue stops it before it deletes.
TEST_F(StoreClaims, ACollectionLeavesOtherCataloguesObjectsAlone) {
    Catalogue ours, theirs;
    auto store = bucket(space);
    run(write_store_claim(*store, ours.name));
    const auto orphan = put(*store, "covers/9.jpg", "no book records it");
    const auto in_their_space = put(*store, "books/9/9.epub", "no row names it");
    auto nested = bucket(space + "/books");
    run(write_store_claim(*nested, theirs.name));
    const std::vector<std::string> nested_keys = {put(*nested, "books/1/1.epub", "theirs"),
                                                  put(*nested, "covers/1.jpg", "theirs")};
    faults({{{"method", "GET"}, {"query", "list-type=2"}, {"action", "age_listing"}, {"last_modified", kOld}}});
    runtime::CancellationToken never;
    const auto summary = run(collect_orphan_objects(ours.db, *store, never, false));
    EXPECT_NE(summary.find("1 orphans, 1 deleted"), std::string::npos) << summary;
    EXPECT_FALSE(run(store->exists(orphan)));
    EXPECT_TRUE(run(store->exists(in_their_space)));
    EXPECT_EQ(run(read_store_claim(*nested)), theirs.name);
    for (const auto& key : nested_keys) EXPECT_EQ(read(*nested, key), "theirs") << key;

    const auto second = put(*store, "covers/8.jpg", "no book records it");
    run(write_store_claim(*store, theirs.name));
    EXPECT_THROW(run(collect_orphan_objects(ours.db, *store, never, false)), core::ApiError);
    EXPECT_TRUE(run(store->exists(second)));
}

TEST_F(StoreClaims, TwoFirstStartsAtOnceLeaveOneWinner) {
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        Catalogue a, b, c;
        const bool s3 = round % 2 == 0;
        const std::string where = space + "-" + std::to_string(round);
        const auto open = [&] { return s3 ? bucket(where) : local(dir.path() / where); };
        auto sa = open(), sb = open(), sc = open();
        const auto outcomes = run(at_once(a, *sa, b, *sb, c, *sc));
        expect_one_winner(outcomes, {&a, &b, &c}, run(read_store_claim(*sa)));
        // The winner's claiming mark is gone; the claim is all that is left of the round.
        auto listing = sa->list_prefix(std::string(claim_candidates_prefix));
        EXPECT_FALSE(run(listing.next()).has_value());
    }
}

// Until its claim is confirmed a handle writes nothing and deletes nothing, the claim's own
// keys aside, and its probe says why without writing.
TEST_F(StoreClaims, HeldWritesTouchNothingButTheClaim) {
    auto store = local(dir.path() / "held");
    const auto kept = put(*store, "books/1/1.epub", "kept");
    store->hold_writes("not confirmed", std::string(store_claim_key));
    EXPECT_THROW(run(blob::Unrecorded::put_bytes(*store, "books/2/2.epub", "new")), core::ApiError);
    EXPECT_THROW(run(store->delete_object(kept)), core::ApiError);
    EXPECT_THROW(run(store->copy(kept, "books/3/3.epub")), core::ApiError);
    const auto probe = run(store->probe("probe"));
    EXPECT_FALSE(probe.healthy);
    EXPECT_TRUE(probe.unclaimed);
    EXPECT_FALSE(run(store->exists("probe")));
    Catalogue ours;
    EXPECT_EQ(run(claim_unclaimed_store(*store, ours.name)), ours.name);
    EXPECT_EQ(read(*store, kept), "kept");
    EXPECT_FALSE(run(store->exists("books/2/2.epub")));
    store->release_writes();
    EXPECT_NO_THROW(put(*store, "books/2/2.epub", "new"));
}

}  // namespace
}  // namespace folioark::service::libraries
