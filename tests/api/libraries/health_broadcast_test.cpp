// The library-health broadcast: each user receives only the libraries they may see, and an
// unchanged map is not sent again.

#include "../router/app_fixture.hpp"

#include "service/health/health_broadcaster.hpp"

#include <gtest/gtest.h>

namespace folioark::api::testing {
namespace {

// Three sessions subscribe to the same topic, and broadcast rounds are run by hand, so no timer
// decides when a frame arrives. The database mapping, not the subscription, decides what each body
// holds. The second round passes the same map again and must leave the inbox empty.
TEST(HealthBroadcast, EachUserGetsTheLibrariesTheyMaySee) {
    AppFixture app;
    const auto admin = app.add_user("admin", {"permission_admin"});
    const auto reader = app.add_user("reader", {});
    const auto nobody = app.add_user("nobody", {});
    const std::map<std::string, std::int64_t> ids{{"admin", admin}, {"reader", reader}, {"nobody", nobody}};
    app.exec("INSERT INTO library (id, name, icon) VALUES (3, 'a', 'i'), (7, 'b', 'i'), (9, 'c', 'i')");
    app.exec("INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + std::to_string(reader) + ", 3), (" +
             std::to_string(reader) + ", 7)");

    std::map<std::string, runtime::Receiver<std::string>> inboxes;
    for (const std::string name : {"admin", "reader", "nobody"}) {
        auto receiver = app.runtime().block_on(app.broker().register_session("c-" + name, ids.at(name), name));
        app.runtime().block_on(app.broker().subscribe("c-" + name, "s", "/topic/library-health"));
        inboxes.emplace(name, std::move(*receiver));
    }
    // Carried from one round to the next as the memory of what was sent. It starts empty, so the
    // first round sees a change.
    std::map<std::int64_t, bool> last;
    const std::map<std::int64_t, bool> current{{3, true}, {7, true}, {9, true}};
    app.runtime().block_on(service::health::broadcast_health_once(app.db(), app.events(), current, last));
    const auto body = [&](const std::string& name) {
        // Does not wait: the round has completed, so its frame is either queued or was not sent.
        auto frame = inboxes.at(name).try_receive();
        if (!frame) return std::string("<none>");
        // The body lies between the blank line after the headers and the closing NUL.
        return frame->substr(frame->find("\n\n") + 2, frame->rfind('\0') - frame->find("\n\n") - 2);
    };
    EXPECT_EQ(body("admin"), R"({"libraryHealth":{"3":true,"7":true,"9":true}})");
    EXPECT_EQ(body("reader"), R"({"libraryHealth":{"3":true,"7":true}})");
    // A user without libraries still receives a frame, with an empty map.
    EXPECT_EQ(body("nobody"), R"({"libraryHealth":{}})");

    app.runtime().block_on(service::health::broadcast_health_once(app.db(), app.events(), current, last));
    EXPECT_EQ(body("admin"), "<none>");
}

}  // namespace
}  // namespace folioark::api::testing
