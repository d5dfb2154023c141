// The attack table, generated from the places table: every place that queues its takers, built
// from its row as the server builds it, is filled by 1, 2, 4 and 8 callers (accounts, networks
// of groups of their own, and networks of one group), each taking its whole share of the places
// and of the queue; then a newcomer holding nothing asks. Its answer and its wait are judged
// against the row's promise: it is queued, not refused, and served in its turn, before any of
// the fillers is served a second time; the fillers refused meanwhile get the row's texts. The
// verdicts are counts and the order of service, never how long anything took.

#include "platform/runtime/places.hpp"

#include "support/place_takers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

namespace folioark::runtime {
namespace {

using Takers = folioark::testing::PlaceTakers;
using State = Takers::State;

struct Filler {
    std::string name;
    // The caller of filler i.
    std::function<CallerKey(int)> caller;
    // Whether the fillers are networks of one group (bounded by the group's share together).
    bool one_group;
};

std::vector<Filler> fillers() {
    return {
        {"accounts", [](int i) { return CallerKey::user(1000 + i); }, false},
        {"IPv4 addresses of /24s of their own",
         [](int i) { return *CallerKey::network_of("10." + std::to_string(i + 1) + ".0.7"); }, false},
        {"/64s of /48s of their own",
         [](int i) { return *CallerKey::network_of("2001:db8:" + std::to_string(i + 1) + "::9"); }, false},
        {"/64s of one /48",
         [](int i) { return *CallerKey::network_of("2001:db8:aaaa:" + std::to_string(i + 1) + "::9"); }, true},
    };
}

// A row with no group share counts signed-in users alone (the file work, the pictures, the Kobo
// builds): networks are not its callers.
bool counts_users_alone(const PlaceRow& row) { return row.group_share == 0; }

TEST(PlacesAttack, ANewcomerIsServedInItsTurnWhateverFillsThePlace) {
    std::size_t tried = 0;
    for (const auto& row : places()) {
        if (row.queue == 0) continue;
        ++tried;
        SCOPED_TRACE(std::string(row.name));
        for (const auto& filler : fillers()) {
            if (counts_users_alone(row) && !filler.caller(0).is_user()) continue;
            for (const int n : {1, 2, 4, 8}) {
                SCOPED_TRACE(filler.name + ", " + std::to_string(n) + " of them");
                Runtime rt(2);
                const auto places = make_places(row.place);
                Takers takers(rt, *places);
                for (int i = 0; i < n; ++i) takers.take_settled(filler.caller(i), static_cast<int>(row.share + row.caller_queue));
                // Whatever was refused of the fillers was refused with the row's own answers.
                const auto counts = places->counts();
                EXPECT_LE(counts.running, row.whole);
                EXPECT_LE(counts.waiting, row.queue);
                for (int id = 1; id <= static_cast<int>(n * (row.share + row.caller_queue)); ++id) {
                    if (takers.state(id) != State::Refused) continue;
                    if (takers.status(id) == 503) {
                        EXPECT_EQ(takers.text(id), row.busy_text);
                    } else {
                        EXPECT_EQ(takers.status(id), row.caller_status);
                        EXPECT_EQ(takers.text(id), row.caller_text);
                    }
                }
                if (filler.one_group) {
                    EXPECT_LE(places->held_by_group(filler.caller(0).group()), std::max(row.group_share, row.share));
                }
                const CallerKey newcomer_key = *CallerKey::network_of("203.0.113.50");
                const CallerKey newcomer_user = CallerKey::user(1);
                const CallerKey& key = counts_users_alone(row) ? newcomer_user : newcomer_key;
                const int newcomer = takers.take(key);
                ASSERT_TRUE(folioark::testing::comes_to_hold(
                    [&] { return takers.state(newcomer) != State::Waiting || places->waiting_of(key) == 1; }));
                ASSERT_NE(takers.state(newcomer), State::Refused) << "the newcomer was refused: " << takers.text(newcomer);
                // Places come back one at a time, the one held longest first: the newcomer's
                // comes before any filler's second.
                std::set<std::string> served;
                std::size_t next = 0;
                int turns = 0;
                while (takers.state(newcomer) != State::Held) {
                    ASSERT_LE(turns++, n) << "the newcomer waited past every filler's turn";
                    const auto before = takers.granted();
                    ASSERT_LT(next, before.size());
                    takers.release(before[next++]);
                    ASSERT_TRUE(folioark::testing::comes_to_hold([&] { return takers.granted().size() == before.size() + 1; }));
                    const int got = takers.granted().back();
                    if (got == newcomer) break;
                    EXPECT_TRUE(served.insert(takers.caller(got).text()).second)
                        << takers.caller(got).text() << " was served twice before the newcomer";
                }
                EXPECT_EQ(places->held_by(key), 1u);
            }
        }
    }
    EXPECT_GE(tried, 9u) << "the checks, the heavy reads, the file work, the outward requests, the store's operations and "
                            "writes, the pictures and the Kobo builds queue";
}

}  // namespace
}  // namespace folioark::runtime
