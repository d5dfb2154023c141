// The shared places, one table driven by their declaration (platform/runtime/places.hpp): for each
// application place, one caller of each kind (an anonymous IPv4 client, whose address comes in
// several spellings; an IPv6 /64 through the trusted proxy, a new address of it each time; a
// signed-in user) fills its share, the next take of that caller is refused or waits for its
// own, and another caller of each kind is answered meanwhile. Where a row bounds a group of
// networks, many networks of one group (/64s of one /48 through the trusted proxy, IPv4
// addresses of one /24) fill the group's share the same way. Verdicts are counts: what was
// taken, refused or answered, never how long anything took. The transport's rows are checked
// to be declared with the values the server has (their mechanics are tried in the transport's
// own tests).

#include "core/auth/oidc_service.hpp"
#include "core/blob/blob_store.hpp"
#include "core/db/database.hpp"
#include "media/cover/cover_store.hpp"
#include "service/kobo/entitlements.hpp"
#include "service/auth/caller_key.hpp"
#include "service/auth/login_limiter.hpp"
#include "platform/http/answer_memory.hpp"
#include "service/metadata_update/post_update.hpp"
#include "platform/http/server.hpp"
#include "platform/runtime/body_memory.hpp"
#include "platform/runtime/busy.hpp"
#include "platform/runtime/file_work.hpp"
#include "platform/runtime/open_files.hpp"
#include "platform/runtime/outward_places.hpp"
#include "platform/runtime/places.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/shares.hpp"
#include "platform/runtime/work_gate.hpp"
#include "core/users/user_bounds.hpp"
#include "service/hardcover_sync/hardcover_sync.hpp"
#include "service/mail/mail_sends.hpp"
#include "stomp/broker.hpp"
#include "support/source_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace folioark::api::places_table {

using namespace std::chrono_literals;
namespace auth = service::auth;
using runtime::PlaceLayer;
using runtime::PlaceRow;

const PlaceRow& shared_place(std::string_view name) {
    for (const auto& row : runtime::places())
        if (row.name == name) return row;
    throw std::out_of_range("no shared place " + std::string(name));
}

runtime::Runtime& rt() {
    static runtime::Runtime r(4);
    return r;
}

// The client's addresses as a request gives them, one per take: the spellings of one client.
struct CallerKind {
    std::string name;
    bool signed_in;
    std::int64_t user;
    std::function<auth::ClientAddress(int)> address;
};

const auth::TrustedProxies& proxies() {
    static const auto trusted = auth::TrustedProxies::parse("127.0.0.1");
    return trusted;
}

// One take by a caller: its caller key, and the client address the limiter names.
struct Take {
    runtime::CallerKey key;
    std::string client;
    std::int64_t user;
};

Take take_of(const CallerKind& kind, int i) {
    const auto address = kind.address(i);
    return {auth::caller_key(kind.signed_in ? std::optional<std::int64_t>(kind.user) : std::nullopt, address, proxies()),
            auth::client_key(address, proxies()), kind.signed_in ? kind.user : 0};
}

std::vector<CallerKind> fillers() {
    const char* spellings[] = {"203.0.113.77", "::ffff:203.0.113.77", "::ffff:cb00:714d", "0:0:0:0:0:ffff:cb00:714d"};
    return {
        {"anonymous IPv4, spelt four ways", false, 0,
         [spellings](int i) { return auth::ClientAddress{spellings[i % 4], std::nullopt, {}}; }},
        {"IPv6 /64 through the trusted proxy", false, 0,
         [](int i) {
             return auth::ClientAddress{"127.0.0.1", std::vector<std::string>{"2001:db8:7:7::" + std::to_string(i + 1)}, {}};
         }},
        {"signed-in user", true, 7, [](int i) { return auth::ClientAddress{"10.0.0." + std::to_string(i + 1), std::nullopt, {}}; }},
    };
}

// Many networks of one group: take i comes from network i / `per_network` of it.
std::vector<CallerKind> group_fillers(std::size_t per_network) {
    const auto n = [per_network](int i) { return static_cast<std::size_t>(i) / per_network; };
    return {
        {"many /64s of one /48 through the trusted proxy", false, 0,
         [n](int i) {
             char text[64];
             std::snprintf(text, sizeof text, "2001:db8:aaaa:%zx::%d", n(i), i % 7 + 1);
             return auth::ClientAddress{"127.0.0.1", std::vector<std::string>{text}, {}};
         }},
        {"many IPv4 addresses of one /24", false, 0,
         [n](int i) { return auth::ClientAddress{"192.0.2." + std::to_string(n(i) % 256), std::nullopt, {}}; }},
    };
}

std::vector<CallerKind> others() {
    return {
        {"another IPv4 client", false, 0, [](int) { return auth::ClientAddress{"198.51.100.5", std::nullopt, {}}; }},
        {"another /64 through the proxy", false, 0,
         [](int) { return auth::ClientAddress{"127.0.0.1", std::vector<std::string>{"2001:db8:9:9::1"}, {}}; }},
        {"another user", true, 8, [](int) { return auth::ClientAddress{"203.0.113.77", std::nullopt, {}}; }},
    };
}

// A place as its row is tried: take it for a caller (held until the holder goes), and whether
// a take past the caller's share is refused (with the row's status and text) or left waiting.
struct Holder {
    virtual ~Holder() = default;
};
template <class T>
struct Held final : Holder {
    explicit Held(T v) : value(std::move(v)) {}
    T value;
};

// What a take came to.
struct PlaceOutcome {
    std::unique_ptr<Holder> held;     // taken
    std::unique_ptr<Holder> pending;  // what a waiting take holds once it is granted
    int refused = 0;               // refused with this status
    std::string text;
    bool waits = false;  // neither: it waits for its own share
    bool dropped = false;  // neither: the work is not started (a place none waits for)
};

struct Driver {
    // Whether the row counts callers of this kind (a place only signed-in users reach counts
    // users).
    std::function<bool(const CallerKind&)> applies = [](const CallerKind&) { return true; };
    // `past_share`: the take is expected to wait or be refused, so it is given a short while
    // to be granted; a take expected to be granted is given long.
    std::function<PlaceOutcome(const Take&, bool past_share)> take;
};

std::chrono::milliseconds patience(bool past_share) { return past_share ? 2s : 60s; }

// A login state, taken (as a sign-in does) when its holder goes.
struct LoginState final : Holder {
    LoginState(core::auth::oidc::OidcService& service, std::string state) : service(service), state(std::move(state)) {}
    ~LoginState() override {
        try {
            service.take_login_state(state);
        } catch (...) {
        }
    }
    core::auth::oidc::OidcService& service;
    std::string state;
};

// A file job that runs until its holder goes.
struct FileJob {
    std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
    FileJob() = default;
    FileJob(FileJob&&) noexcept = default;
    ~FileJob() {
        if (release) release->set_value();
    }
};

// Runs `task` on the runtime and reports whether it finished (with its value) within the
// rounds it is given to settle; an unfinished one is left to run and its value dropped.
template <class T>
std::optional<T> finishes(runtime::Task<T> task, std::shared_ptr<std::atomic<bool>> done_flag, std::chrono::milliseconds settle) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    runtime::spawn(rt().executor(),
                   [](runtime::Task<T> t, std::shared_ptr<std::promise<T>> p, std::shared_ptr<std::atomic<bool>> d) -> runtime::Task<void> {
                       try {
                           p->set_value(co_await std::move(t));
                       } catch (...) {
                           p->set_exception(std::current_exception());
                       }
                       d->store(true);
                   }(std::move(task), promise, done_flag),
                   "place take");
    if (future.wait_for(settle) != std::future_status::ready) return std::nullopt;
    return future.get();
}

// A decompression place held by a file job of the taker's user until its holder goes.
struct InflatingJob {
    std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
    InflatingJob() = default;
    InflatingJob(InflatingJob&&) noexcept = default;
    ~InflatingJob() {
        if (release) release->set_value();
    }
};

struct Rig {
    core::auth::oidc::OidcService oidc{[](core::auth::oidc::ProviderRequest) -> runtime::Task<core::auth::oidc::ProviderReply> {
        co_return core::auth::oidc::ProviderReply{500, ""};
    }};
    // A past-share check is refused once its place wait (1 s here) has run out.
    auth::LoginLimiter limiter{[] { return std::chrono::steady_clock::now(); }, 1s};
    std::filesystem::path dir;
    std::optional<core::db::Database> db;
    // A store of the default settings, as the server opens it.
    core::blob::BlobStoreHandle store;

    Rig() {
        dir = std::filesystem::temp_directory_path() / ("folioark-places-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        db = rt().block_on(core::db::Database::connect((dir / "folioark.db").string())).with_heavy_read_limit(60s);
        core::blob::StoreSettings settings;
        settings.local_root = dir / "store";
        settings.cache_dir = dir / "cache";
        store = core::blob::open_store(settings);
    }
    ~Rig() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

std::map<std::string, Driver> drivers(Rig& rig) {
    std::map<std::string, Driver> d;
    const auto anonymous_only = [](const CallerKind& k) { return !k.signed_in; };
    const auto users_only = [](const CallerKind& k) { return k.signed_in; };
    d["oidc-login-states"] = {anonymous_only, [&rig](const Take& t, bool) {
                                  PlaceOutcome o;
                                  try {
                                      o.held = std::make_unique<LoginState>(rig.oidc, rig.oidc.create_login_state(t.key));
                                  } catch (const runtime::ServerBusy& e) {
                                      o.refused = e.status();
                                      o.text = e.what();
                                  }
                                  return o;
                              }};
    // A window is what a failed check keeps: a caller's failures of every kind fill one window
    // a kind, whatever addresses of its network they come from.
    d["login-windows"] = {anonymous_only, [&rig](const Take& t, bool) {
                              PlaceOutcome o;
                              const auto before = rig.limiter.windows();
                              // A kind per take: the caller's windows are one per kind.
                              static std::map<std::string, std::size_t> turns;
                              const std::string caller = t.key.text();
                              const auto kind = auth::secret_kinds[turns[caller]++ % auth::secret_kinds.size()].kind;
                              auto place = rig.limiter.try_reserve({kind, t.client, "alice"});
                              if (const auto& refused = place.refused()) {
                                  o.refused = refused->status();
                                  o.text = refused->text();
                                  return o;
                              }
                              place.failed();
                              if (rig.limiter.windows() > before) o.held = std::make_unique<Held<int>>(0);
                              else o.waits = true;  // no new window: the caller's own was counted
                              return o;
                          }};
    d["secret-checks"] = {anonymous_only, [&rig](const Take& t, bool) {
                              PlaceOutcome o;
                              static int account = 0;
                              auto place = rt().block_on(
                                  rig.limiter.reserve({auth::SecretKind::Opds, t.client, "name-" + std::to_string(account++)}));
                              if (const auto& refused = place.refused()) {
                                  o.refused = refused->status();
                                  o.text = refused->text();
                              } else {
                                  o.held = std::make_unique<Held<auth::LoginLimiter::Reservation>>(std::move(place));
                              }
                              return o;
                          }};
    d["heavy-read-permits"] = {[](const CallerKind&) { return true; }, [&rig](const Take& t, bool past_share) {
                                   PlaceOutcome o;
                                   auto done = std::make_shared<std::atomic<bool>>(false);
                                   try {
                                       auto handle = finishes(rig.db->within_heavy_read({}, t.key), done, patience(past_share));
                                       if (handle) o.held = std::make_unique<Held<core::db::Database>>(std::move(*handle));
                                       else o.waits = true;
                                   } catch (const runtime::ServerBusy& e) {
                                       o.refused = e.status();
                                       o.text = e.what();
                                   }
                                   return o;
                               }};
    d["file-work"] = {users_only, [](const Take& t, bool past_share) {
                          PlaceOutcome o;
                          auto started = std::make_shared<std::promise<void>>();
                          auto running = started->get_future();
                          auto holder = std::make_unique<Held<FileJob>>(FileJob{});
                          auto job = runtime::file_work([started, released = holder->value.release->get_future().share()] {
                              started->set_value();
                              released.wait();
                          }, runtime::FileWorkFor({}, t.user));
                          runtime::spawn(rt().executor(), [](runtime::Task<void> j) -> runtime::Task<void> {
                              try { co_await std::move(j); } catch (...) {}
                          }(std::move(job)), "file job");
                          if (running.wait_for(patience(past_share)) == std::future_status::ready) {
                              o.held = std::move(holder);
                          } else {
                              o.waits = true;
                              o.pending = std::move(holder);
                          }
                          return o;
                      }};
    d["child-processes"] = {users_only, [](const Take& t, bool past_share) {
                                PlaceOutcome o;
                                auto done = std::make_shared<std::atomic<bool>>(false);
                                auto slot = finishes(runtime::take_child_slot({}, t.key), done, patience(past_share));
                                if (slot) o.held = std::make_unique<Held<runtime::ChildSlot>>(std::move(*slot));
                                else o.waits = true;
                                return o;
                            }};
    d["image-decode"] = {users_only, [](const Take& t, bool past_share) {
                             PlaceOutcome o;
                             auto done = std::make_shared<std::atomic<bool>>(false);
                             auto place = finishes(runtime::image_decode_gate().take({}, t.user), done, patience(past_share));
                             if (place) o.held = std::make_unique<Held<runtime::PlaceGate::Place>>(std::move(*place));
                             else o.waits = true;
                             return o;
                         }};
    d["answer-files"] = {[](const CallerKind&) { return true; }, [](const Take& t, bool past_share) {
                             PlaceOutcome o;
                             auto done = std::make_shared<std::atomic<bool>>(false);
                             try {
                                 auto place = finishes(runtime::open_files().take(t.key), done, patience(past_share));
                                 if (place) o.held = std::make_unique<Held<runtime::OpenFilePlace>>(std::move(*place));
                                 else o.waits = true;
                             } catch (const runtime::ServerBusy& e) {
                                 o.refused = e.status();
                                 o.text = e.what();
                             }
                             return o;
                         }};
    // A listing's claim on its pages, held past its heavy read (whose permit goes back, as a
    // listing's does once its order is found).
    d["paged-answers"] = {[](const CallerKind&) { return true; }, [&rig](const Take& t, bool) {
                              PlaceOutcome o;
                              auto handle = rt().block_on(rig.db->within_heavy_read({}, t.key));
                              try {
                                  handle.keep_pages();
                                  handle.finish_heavy_read();
                                  o.held = std::make_unique<Held<core::db::Database>>(std::move(handle));
                              } catch (const runtime::ServerBusy& e) {
                                  handle.finish_heavy_read();
                                  o.refused = e.status();
                                  o.text = e.what();
                              }
                              return o;
                          }};
    // The sends' places as the server's own sends take them: a user's, in turn.
    d["mail-sends"] = {users_only, [](const Take& t, bool) {
                           static service::mail::MailSends sends;
                           PlaceOutcome o;
                           if (auto place = sends.places().try_take(t.key)) {
                               o.held = std::make_unique<Held<runtime::SharedPlace>>(std::move(*place));
                           } else {
                               o.waits = true;
                           }
                           return o;
                       }};
    // The store's places as a request of the caller takes them, its handle acting for it.
    const auto store_take = [&rig](bool write) {
        return [&rig, write](const Take& t, bool past_share) {
            PlaceOutcome o;
            auto done = std::make_shared<std::atomic<bool>>(false);
            const auto mine = rig.store->for_request(t.key);
            try {
                // The handle goes with the take, which may outlive this call.
                if (write) {
                    auto taking = [](core::blob::BlobStoreHandle h) -> runtime::Task<core::blob::WritePermits> {
                        co_return co_await core::blob::acquire_write_permits(*h, "books/1/1.epub");
                    };
                    auto permits = finishes(taking(mine), done, patience(past_share));
                    if (permits) o.held = std::make_unique<Held<core::blob::WritePermits>>(std::move(*permits));
                    else o.waits = true;
                } else {
                    auto taking = [](core::blob::BlobStoreHandle h) -> runtime::Task<runtime::SharedPlace> {
                        co_return co_await core::blob::acquire_permit(*h);
                    };
                    auto permit = finishes(taking(mine), done, patience(past_share));
                    if (permit) o.held = std::make_unique<Held<runtime::SharedPlace>>(std::move(*permit));
                    else o.waits = true;
                }
            } catch (const core::ApiError& e) {
                o.refused = e.kind() == core::ApiErrorKind::TooManyRequests ? 429 : 503;
                o.text = e.payload();
            }
            return o;
        };
    };
    d["store-operations"] = {[](const CallerKind&) { return true; }, store_take(false)};
    d["store-writes"] = {[](const CallerKind&) { return true; }, store_take(true)};
    d["cover-pipeline"] = {users_only, [&rig](const Take& t, bool past_share) {
                               PlaceOutcome o;
                               auto done = std::make_shared<std::atomic<bool>>(false);
                               const auto mine = rig.store->for_request(t.key);
                               auto taking = [](core::blob::BlobStoreHandle h) -> runtime::Task<runtime::SharedPlace> {
                                   co_return co_await folioark::media::cover::acquire_pipeline_place(*h);
                               };
                               auto place = finishes(taking(mine), done, patience(past_share));
                               if (place) o.held = std::make_unique<Held<runtime::SharedPlace>>(std::move(*place));
                               else o.waits = true;
                               return o;
                           }};
    d["kobo-build-ahead"] = {users_only, [](const Take& t, bool past_share) {
                                 PlaceOutcome o;
                                 auto done = std::make_shared<std::atomic<bool>>(false);
                                 auto& places = service::kobo::entitlements::build_ahead_places();
                                 auto place = finishes(places.take(t.key), done, patience(past_share));
                                 if (place) o.held = std::make_unique<Held<runtime::SharedPlace>>(std::move(*place));
                                 else o.waits = true;
                                 return o;
                             }};
    // An archive entry inflated by a file job of the user, its place held until its holder goes.
    d["decompression"] = {users_only, [](const Take& t, bool past_share) {
                              PlaceOutcome o;
                              auto inflating = std::make_shared<std::promise<void>>();
                              auto in_place = inflating->get_future();
                              auto holder = std::make_unique<Held<InflatingJob>>(InflatingJob{});
                              auto job = runtime::file_work([inflating, released = holder->value.release->get_future().share()] {
                                  const runtime::WorkGate::Slot slot(runtime::decompression_gate());
                                  inflating->set_value();
                                  released.wait();
                              }, runtime::FileWorkFor({}, t.user));
                              runtime::spawn(rt().executor(), [](runtime::Task<void> j) -> runtime::Task<void> {
                                  try { co_await std::move(j); } catch (...) {}
                              }(std::move(job)), "inflating job");
                              if (in_place.wait_for(patience(past_share)) == std::future_status::ready) {
                                  o.held = std::move(holder);
                              } else {
                                  o.waits = true;
                                  o.pending = std::move(holder);
                              }
                              return o;
                          }};
    d["outward-places"] = {[](const CallerKind&) { return true; }, [](const Take& t, bool) {
                               PlaceOutcome o;
                               if (auto place = runtime::outward_places().try_take(t.key)) {
                                   o.held = std::make_unique<Held<runtime::SharedPlace>>(std::move(*place));
                               } else {
                                   o.waits = true;
                               }
                               return o;
                           }};
    // A follow-up of an edit holds its place from before it reads the book until its files are
    // done; a user past its share waits for its turn (its taker is never refused).
    d["write-backs"] = {users_only, [](const Take& t, bool) {
                            PlaceOutcome o;
                            if (auto place = service::metadata_update::write_back_places().try_take(t.key)) {
                                o.held = std::make_unique<Held<runtime::SharedPlace>>(std::move(*place));
                            } else {
                                o.waits = true;
                            }
                            return o;
                        }};
    // A push of reading progress holds its place from its start until no newer position waits;
    // past its user's share the push is not started (its position dropped).
    d["hardcover-pushes"] = {users_only, [](const Take& t, bool) {
                                 PlaceOutcome o;
                                 if (auto place = service::hardcover_sync::push_places().try_take(t.key)) {
                                     o.held = std::make_unique<Held<runtime::SharedPlace>>(std::move(*place));
                                 } else {
                                     o.dropped = true;
                                 }
                                 return o;
                             }};
    return d;
}

// One filling of a place by a caller kind: `takes` takes, each granted, that all count as
// one (`one_of` names what they share: the caller key, or its network group); then take
// `past` of the kind, which is refused as the row says or waits for its own share; meanwhile
// every other caller is answered. `share` names the share in the messages, `not_one` says
// what it means where the takes were not one. Wrap a call in ASSERT_NO_FATAL_FAILURE.
struct Filling {
    std::size_t takes;
    int past;
    std::function<std::string(const Take&)> one_of;
    std::string share;
    const char* not_one;
};

void fill_past_the_share(const PlaceRow& place, const Driver& driver, const CallerKind& filler, const Filling& f) {
    std::vector<std::unique_ptr<Holder>> held;
    std::set<std::string> ones;
    for (std::size_t i = 0; i < f.takes; ++i) {
        const Take take = take_of(filler, static_cast<int>(i));
        ones.insert(f.one_of(take));
        auto out = driver.take(take, false);
        ASSERT_TRUE(out.held) << "take " << i << " of " << f.share << ": refused " << out.refused << " " << out.text;
        held.push_back(std::move(out.held));
    }
    EXPECT_EQ(ones.size(), 1u) << f.not_one;
    // Past the share: the caller's own refusal, or a wait for its own share.
    auto past = driver.take(take_of(filler, f.past), true);
    EXPECT_FALSE(past.held) << "a take past " << f.share << " was granted";
    if (past.refused) {
        EXPECT_EQ(past.refused, place.caller_status);
        EXPECT_EQ(past.text, place.caller_text);
    } else if (past.dropped) {
        EXPECT_EQ(place.queue, 0u) << "work is dropped only where none waits";
        EXPECT_EQ(place.caller_status, 0) << "work is dropped only where none is refused";
    } else {
        EXPECT_TRUE(past.waits);
    }
    // Meanwhile every other caller is answered.
    for (const auto& other : others()) {
        if (!driver.applies(other)) continue;
        SCOPED_TRACE(other.name);
        auto out = driver.take(take_of(other, 0), false);
        EXPECT_TRUE(out.held) << "another caller was refused " << out.refused << " " << out.text;
    }
    if (place.name == "heavy-read-permits") {
        for (auto& h : held) static_cast<Held<core::db::Database>*>(h.get())->value.finish_heavy_read();
    }
    held.clear();  // the share's holders go before the take past it
}

TEST(SharedPlaces, OneCallerFillsItsShareAndEveryOtherCallerIsAnsweredMeanwhile) {
    Rig rig;
    auto table = drivers(rig);
    std::set<std::string> tried;
    for (const auto& place : runtime::places()) {
        if (place.layer != PlaceLayer::Application) continue;
        SCOPED_TRACE(std::string(place.name));
        ASSERT_TRUE(table.contains(std::string(place.name))) << "a declared place with no driver in this test";
        tried.insert(std::string(place.name));
        const Driver& driver = table.at(std::string(place.name));
        ASSERT_GE(place.share, 1u);
        ASSERT_LE(place.share, place.whole);
        if (place.whole <= 16) {
            EXPECT_LE(place.share, std::max<std::size_t>(1, place.whole / 2)) << "at most half of a small whole";
        }
        for (const auto& filler : fillers()) {
            if (!driver.applies(filler)) continue;
            SCOPED_TRACE(filler.name);
            ASSERT_NO_FATAL_FAILURE(fill_past_the_share(place, driver, filler,
                                                        {place.share, static_cast<int>(place.share),
                                                         [](const Take& take) { return take.key.text(); }, "the share",
                                                         "every spelling of the caller is one caller key"}));
        }
        if (place.group_share == 0) continue;
        EXPECT_LE(place.group_share, std::max(place.share, place.whole / 2)) << "at most half of the whole";
        EXPECT_LE(place.group_queue, std::max(place.caller_queue, place.queue / 2)) << "at most half of the queue";
        ASSERT_LE(place.group_share / place.share, 256u) << "a /24 holds the group's networks";
        for (const auto& filler : group_fillers(place.share)) {
            if (!driver.applies(filler)) continue;
            SCOPED_TRACE(filler.name);
            // Past the group's share, from a network of the group that holds nothing yet.
            const int fresh = static_cast<int>((place.group_share / place.share + 1) * place.share);
            EXPECT_NE(take_of(filler, fresh).key, take_of(filler, 0).key);
            ASSERT_NO_FATAL_FAILURE(fill_past_the_share(place, driver, filler,
                                                        {place.group_share, fresh,
                                                         [](const Take& take) { return take.key.group().text(); },
                                                         "the group's share", "every network of the group is one group"}));
        }
    }
    EXPECT_EQ(tried.size(), table.size()) << "a driver for a place that is not declared";
}

// The transport's places are declared with the values the server has.
TEST(SharedPlaces, TheTransportsPlacesAreDeclaredWithTheServersValues) {
    const http::ServerOptions server;
    // The connections as the open-file limit sizes them (the server's own when it leaves room).
    const auto budget = runtime::descriptor_budget();
    EXPECT_EQ(shared_place("connections").whole, budget.connections);
    EXPECT_EQ(shared_place("connections").share, budget.connections_per_caller);
    EXPECT_LE(budget.connections, server.max_connections);
    EXPECT_LE(budget.connections_per_caller, server.max_connections_per_address);
    EXPECT_EQ(shared_place("stalled-readers").share, server.max_stalled_responses);
    EXPECT_EQ(shared_place("http2-stream-buffer").share, server.http2_stream_read_ahead);
    EXPECT_EQ(shared_place("http2-connection-buffer").share, server.answer_bytes_per_connection);
    EXPECT_EQ(shared_place("http2-caller-buffer").whole, server.answer_bytes_whole);
    EXPECT_EQ(shared_place("http2-caller-buffer").share, server.answer_bytes_per_caller);
    EXPECT_EQ(shared_place("answer-bytes").whole, server.answer_memory_whole);
    EXPECT_EQ(shared_place("answer-bytes").share, server.answer_memory_per_caller);
    EXPECT_EQ(shared_place("answer-bytes").group_share, server.answer_memory_per_group);
    // The refusals name the bounds the server holds.
    const auto answers = http::answer_memory_rules(server.answer_memory_per_caller, server.answer_memory_per_group,
                                                   server.answer_memory_whole);
    EXPECT_EQ(answers.caller_text, shared_place("answer-bytes").caller_text);
    EXPECT_EQ(answers.busy_text, shared_place("answer-bytes").busy_text);
    const stomp::broker::QueueBounds stomp;
    EXPECT_EQ(shared_place("stomp-session-queue").share, stomp.session_bytes);
    EXPECT_EQ(shared_place("stomp-queued-bytes").whole, stomp.whole_bytes);
    EXPECT_EQ(shared_place("stomp-queued-bytes").share, stomp.user_bytes);
    for (const auto name : {"http2-stream-buffer", "http2-connection-buffer", "http2-caller-buffer", "answer-bytes",
                            "stomp-session-queue", "stomp-queued-bytes"})
        EXPECT_EQ(shared_place(name).layer, PlaceLayer::Transport) << name;
}

// The declared shares are the ones the places hold.
TEST(SharedPlaces, TheDeclarationIsWhatThePlacesHold) {
    const auto readers = core::db::Database::reader_pool_size(runtime::available_cpus());
    EXPECT_EQ(shared_place("heavy-read-permits").whole, core::db::Database::heavy_read_permits(readers));
    EXPECT_EQ(shared_place("outward-places").whole, runtime::outward_places().rules().places);
    EXPECT_EQ(shared_place("outward-places").share, runtime::outward_places().rules().caller_places);
    auth::LoginLimiter limiter;
    EXPECT_EQ(shared_place("secret-checks").whole, limiter.checks().rules().places);
    EXPECT_EQ(shared_place("secret-checks").share, limiter.checks().rules().caller_places);
    EXPECT_EQ(shared_place("secret-checks").group_share, limiter.checks().rules().group_places);
    EXPECT_EQ(shared_place("secret-checks").group_queue, limiter.checks().rules().group_queue_limit);
    EXPECT_EQ(shared_place("outward-places").group_share, runtime::outward_places().rules().group_places);
    EXPECT_EQ(shared_place("outward-places").group_queue, runtime::outward_places().rules().group_queue_limit);
    EXPECT_EQ(shared_place("image-decode").share, runtime::image_decode_gate().user_places());
    EXPECT_EQ(shared_place("answer-files").whole, runtime::open_files().rules().places);
    EXPECT_EQ(shared_place("answer-files").share, runtime::open_files().rules().caller_places);
    EXPECT_EQ(shared_place("answer-files").group_share, runtime::open_files().rules().group_places);
    EXPECT_EQ(shared_place("answer-files").group_queue, runtime::open_files().rules().group_queue_limit);
    EXPECT_EQ(shared_place("request-bodies").whole, runtime::body_memory().rules().whole);
    EXPECT_EQ(shared_place("request-bodies").share, runtime::body_memory().rules().caller_share);
    EXPECT_EQ(shared_place("request-bodies").group_share, runtime::body_memory().rules().group_share);
    const service::mail::MailSends sends;
    EXPECT_EQ(shared_place("mail-sends").whole, sends.places().rules().places);
    EXPECT_EQ(shared_place("mail-sends").share, sends.places().rules().caller_places);
    // The waiting sends are the catalogue's records, admitted within the row's queue and the
    // declaration of what the catalogue keeps.
    EXPECT_EQ(shared_place("mail-sends").caller_queue,
              static_cast<std::size_t>(core::users::history_bound::waiting_email_sends.max));
    EXPECT_EQ(shared_place("write-backs").whole, service::metadata_update::write_back_places().rules().places);
    EXPECT_EQ(shared_place("write-backs").share, service::metadata_update::write_back_places().rules().caller_places);
    EXPECT_EQ(shared_place("hardcover-pushes").whole, service::hardcover_sync::push_places().rules().places);
    EXPECT_EQ(shared_place("hardcover-pushes").share, service::hardcover_sync::push_places().rules().caller_places);
    EXPECT_EQ(shared_place("hardcover-pushes").queue, service::hardcover_sync::push_places().rules().queue_limit);
    // The store as the server opens it (storage.max_concurrency at its default), its pictures, the
    // Kobo builds, the archives and the catalogue's connections.
    Rig rig;
    for (const auto& [name, places] : {std::pair{"store-operations", rig.store->operations}, {"store-writes", rig.store->writes}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(shared_place(name).whole, places->rules().places);
        EXPECT_EQ(shared_place(name).share, places->rules().caller_places);
        EXPECT_EQ(shared_place(name).group_share, places->rules().group_places);
        EXPECT_EQ(shared_place(name).queue, places->rules().queue_limit);
        EXPECT_EQ(shared_place(name).caller_queue, places->rules().caller_queue_limit);
    }
    EXPECT_EQ(shared_place("store-writes").whole, std::max<std::size_t>(1, shared_place("store-operations").whole / 2));
    const auto& pipeline = folioark::media::cover::pipeline_places();
    EXPECT_EQ(shared_place("cover-pipeline").whole, pipeline.rules().places);
    EXPECT_EQ(shared_place("cover-pipeline").share, pipeline.rules().caller_places);
    const auto& ahead = service::kobo::entitlements::build_ahead_places();
    EXPECT_EQ(shared_place("kobo-build-ahead").whole, ahead.rules().places);
    EXPECT_EQ(shared_place("kobo-build-ahead").whole, std::max<std::size_t>(2, shared_place("file-work").share));
    EXPECT_EQ(shared_place("kobo-build-ahead").share, ahead.rules().caller_places);
    EXPECT_EQ(shared_place("decompression").whole, runtime::decompression_gate().slots());
    EXPECT_EQ(shared_place("decompression").share, runtime::decompression_gate().user_slots());
    EXPECT_EQ(shared_place("catalogue-connections").whole, rig.db->reader().options().max_connections);
    EXPECT_EQ(shared_place("catalogue-connections").layer, PlaceLayer::Catalogue);
}

// Capacity is held only through a place the table builds: the sources that hold a waiting
// count of their own are read, and each must be one of the table below, so that a new counter of
// capacity (a semaphore, a hand-made count with a wait queue or a condition variable, a place
// built from rules of its own) fails here until it is a row of the table or shown to be a lock
// of one key.
struct WaitingSource {
    std::string source;
    // What it waits for: never a count of capacity outside the table.
    std::string what;
};

const std::vector<WaitingSource>& waiting_sources() {
    static const std::vector<WaitingSource> rows{
        {"src/platform/runtime/wait_queue.hpp", "the suspended waiters every wait below is built of"},
        {"src/platform/runtime/wait_queue.cpp", "the suspended waiters every wait below is built of"},
        {"src/platform/runtime/shared_places.cpp", "the places the table builds (make_places)"},
        {"src/platform/runtime/turn.cpp", "a lock of one key"},
        {"src/platform/runtime/rwlock.cpp", "a shared/exclusive lock of one key (a book's objects)"},
        {"src/platform/runtime/channel.hpp", "messages of a channel, bounded by its capacity in messages"},
        {"src/platform/runtime/oneshot.hpp", "one message"},
        {"src/platform/runtime/broadcast.hpp", "messages to every listener"},
        {"src/platform/runtime/cancellation.cpp", "a token's cancellation"},
        {"src/platform/runtime/runtime.cpp", "the runtime's own ends: blocking jobs idle at a stop, outside waits settled"},
        {"src/platform/runtime/file_work.cpp", "the file work idle at a stop"},
        {"src/platform/http_client/http_client.cpp", "a command's end on the transfer thread"},
        {"src/service/auth/login_limiter.cpp", "attempts waiting for a settled check of their key (secret-checks row)"},
    };
    return rows;
}

// What only the table builds places with, and where it may be named.
const std::set<std::string> place_builders{"src/platform/runtime/shared_places.hpp", "src/platform/runtime/shared_places.cpp",
                                           "src/platform/runtime/places.hpp",        "src/platform/runtime/places.cpp",
                                           "src/platform/runtime/body_memory.hpp",   "src/platform/runtime/body_memory.cpp"};

std::map<std::string, std::string> sources_under_src() {
    std::map<std::string, std::string> out;
    const std::filesystem::path root = test::source_dir();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / "src")) {
        if (!entry.is_regular_file() || (entry.path().extension() != ".cpp" && entry.path().extension() != ".hpp")) continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        out.emplace(std::filesystem::relative(entry.path(), root).string(), text.str());
    }
    return out;
}

TEST(SharedPlaces, EveryCountOfCapacityIsAPlaceOfTheTable) {
    const auto sources = sources_under_src();
    ASSERT_GT(sources.size(), 100u) << "the sources were not found under " << test::source_dir();
    const std::regex waits(R"(\bWaitQueue\b|condition_variable|counting_semaphore|binary_semaphore|std::latch|std::barrier)");
    const std::regex semaphore(R"(\bSemaphore\b)");
    const std::regex builds(
        R"(\bPlacesKey\b|\bTestedPlaces\b|make_shared<(runtime::)?(SharedPlaces|BodyMemory)>|\b(SharedPlaces|BodyMemory)\s*\{|\b(SharedPlaces|BodyMemory)\s+\w+\s*[({])");
    std::set<std::string> waiting, tabled, naming_semaphore, building;
    for (const auto& row : waiting_sources()) tabled.insert(row.source);
    // The words are looked for first: a regular expression over every source is slow.
    const auto has = [](const std::string& text, std::initializer_list<std::string_view> words) {
        return std::any_of(words.begin(), words.end(), [&text](std::string_view w) { return text.find(w) != std::string::npos; });
    };
    for (const auto& [path, text] : sources) {
        if (has(text, {"WaitQueue", "condition_variable", "_semaphore", "latch", "barrier"}) && std::regex_search(text, waits)) {
            waiting.insert(path);
        }
        if (has(text, {"Semaphore"}) && std::regex_search(text, semaphore)) naming_semaphore.insert(path);
        if (has(text, {"SharedPlaces", "BodyMemory", "PlacesKey", "TestedPlaces"}) && std::regex_search(text, builds)) {
            building.insert(path);
        }
    }
    EXPECT_EQ(waiting, tabled) << "a source waits on a count of its own without a row in the table of waiting sources (a "
                                  "capacity is a row of the places table, made with make_places), or a row's source no "
                                  "longer waits";
    // The runtime has no counting semaphore: a new one names itself here.
    for (const auto& path : naming_semaphore) {
        ADD_FAILURE() << path << " names a semaphore: a capacity is a row of the places table, a lock of one key a runtime::Turn";
    }
    for (const auto& path : building) {
        EXPECT_TRUE(place_builders.contains(path))
            << path << " builds places of its own: a capacity is a row of the places table (runtime::make_places)";
    }
}

// The docs show the table as it is declared: each row as the declaration gives it (the rules
// that size the whole and the shares, the waiting and how waiters are served, whom the shares
// count, and the refusals), in the declaration's order.
std::string refusal_cell(int status, std::string_view text) {
    if (status == 0) return std::string(text);
    return std::to_string(status) + " \"" + std::string(text) + "\"";
}

std::string waiting_cell(const PlaceRow& place) {
    if (place.queue == 0) return std::string(place.served);
    std::string cell = std::to_string(place.caller_queue) + " of one caller, ";
    if (place.group_queue != 0) cell += std::to_string(place.group_queue) + " of one group, ";
    return cell + std::to_string(place.queue) + " in all; served " + std::string(place.served);
}

std::string declared_table() {
    std::string table =
        "| place | what is held | whole | one caller's share | one group's share | waiting | counted by | past the share | "
        "when full |\n"
        "| --- | --- | --- | --- | --- | --- | --- | --- | --- |\n";
    for (const auto& place : runtime::places()) {
        table += "| `" + std::string(place.name) + "` | " + std::string(place.what) + " | " + std::string(place.whole_rule) +
                 " | " + std::string(place.share_rule) + " | " + std::string(place.group_share_rule) + " | " +
                 waiting_cell(place) + " | " + std::string(place.counted_by) + " | " +
                 refusal_cell(place.caller_status, place.caller_text) + " | " +
                 refusal_cell(place.busy_status, place.busy_text) + " |\n";
    }
    return table;
}

TEST(SharedPlaces, TheDocsShowEveryDeclaredPlace) {
    std::ifstream in(std::string(test::source_dir()) + "/docs/reference/limits-and-shares.md");
    ASSERT_TRUE(in) << "docs/reference/limits-and-shares.md";
    std::stringstream page;
    page << in.rdbuf();
    const std::string text = page.str();
    const std::string table = declared_table();
    EXPECT_NE(text.find(table), std::string::npos) << "the docs' table of shared places, as declared:\n" << table;
}

}  // namespace folioark::api::places_table
