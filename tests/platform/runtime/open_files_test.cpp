// The split of the open-file limit: whatever the limit and the machine, what the server keeps
// open for itself, the connections and the answers' files fit in it together, each size is one
// at least, and no share is more than its whole. And the start's raise of the soft limit.

#include "platform/runtime/open_files.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <string>
#include <vector>

namespace folioark::runtime {
namespace {

DescriptorNeeds machine(std::size_t processors) {
    DescriptorNeeds needs;
    const std::size_t readers = std::min<std::size_t>(std::max<std::size_t>(processors, 2), 8) + 1;
    needs.catalogue_connections = 2 * (1 + readers);
    needs.file_work_threads = std::max<std::size_t>(processors, 2);
    needs.blocking_threads = std::max<std::size_t>(16, 4 * processors);
    return needs;
}

TEST(DescriptorBudget, EverySizeFitsTheLimitTogether) {
    struct Case {
        const char* name;
        std::uint64_t limit;
        std::size_t processors;
    };
    const std::vector<Case> cases = {
        {"a service's usual 1,024 on two cores", 1024, 2},
        {"1,024 on sixteen cores", 1024, 16},
        {"1,024 on sixty-four cores", 1024, 64},
        {"a limit under the reserve", 256, 16},
        {"a limit of almost nothing", 8, 4},
        {"a desktop's 20,000", 20000, 8},
        {"a container's million", 1u << 20, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto needs = machine(c.processors);
        const auto b = plan_descriptors(c.limit, needs);
        EXPECT_EQ(b.limit, c.limit);
        EXPECT_EQ(b.reserve_wanted, descriptor_reserve(needs));
        EXPECT_LE(b.reserve, b.reserve_wanted);
        EXPECT_LE(b.reserve + b.connections + b.answer_files, std::max<std::uint64_t>(c.limit, 2))
            << "the reserve, the connections and the answers' files fit the limit together";
        EXPECT_GE(b.connections, 1u);
        EXPECT_LE(b.connections, needs.configured_connections);
        EXPECT_GE(b.answer_files, 1u);
        EXPECT_GE(b.answer_files_per_caller, 1u);
        EXPECT_LE(b.answer_files_per_caller, b.answer_files);
        EXPECT_LE(b.answer_files_per_caller, std::max<std::size_t>(1, b.answer_files / 4)) << "a quarter at most";
        EXPECT_LE(b.connections_per_caller, std::max<std::size_t>(1, b.connections / 2)) << "half at most";
        EXPECT_EQ(b.http2_streams, b.answer_files_per_caller) << "a connection's streams fit its caller's files";
        EXPECT_LE(b.http2_streams, kMaxHttp2Streams);
        if (b.reserve == b.reserve_wanted) {
            EXPECT_EQ(b.reserve + b.connections + b.answer_files, c.limit) << "nothing is left unused";
        }
    }
}

TEST(DescriptorBudget, AHighLimitKeepsTheConfiguredBoundsAndALowOneShrinksThem) {
    const auto needs = machine(4);
    const auto high = plan_descriptors(1u << 20, needs);
    EXPECT_EQ(high.reserve, high.reserve_wanted);
    EXPECT_EQ(high.connections, needs.configured_connections);
    EXPECT_EQ(high.connections_per_caller, needs.configured_connections_per_caller);
    EXPECT_EQ(high.http2_streams, kMaxHttp2Streams);

    const auto low = plan_descriptors(1024, needs);
    EXPECT_EQ(low.reserve, low.reserve_wanted) << "1,024 holds what four cores keep open";
    EXPECT_LT(low.connections, needs.configured_connections);
    EXPECT_LT(low.http2_streams, kMaxHttp2Streams);
    // Fewer connections, still within a share of them: 64 of one address stay 64 here.
    EXPECT_EQ(low.connections_per_caller, needs.configured_connections_per_caller);

    auto unbounded = needs;
    unbounded.configured_connections_per_caller = 0;
    EXPECT_EQ(plan_descriptors(1024, unbounded).connections_per_caller, 0u) << "no bound stays no bound";
}

// The raise is tried on a soft limit lowered for the purpose, and the limit put back after.
TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardOne) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max != RLIM_INFINITY && before.rlim_max <= 64) GTEST_SKIP() << "a hard limit too low to lower under";
    rlimit lowered = before;
    lowered.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const auto raised = raise_open_file_limit();
    EXPECT_EQ(raised.soft_before, 64u);
    EXPECT_GT(raised.soft, 64u);
    if (before.rlim_max != RLIM_INFINITY) {
        EXPECT_EQ(raised.soft, before.rlim_max);
    }
    EXPECT_EQ(open_file_limit(), raised.soft);
    EXPECT_EQ(raise_open_file_limit().soft, raised.soft) << "a second raise changes nothing";
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

}  // namespace
}  // namespace folioark::runtime
