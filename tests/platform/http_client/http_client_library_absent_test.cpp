// A machine without a usable libcurl: clients are still made (as the server does at start),
// and only a request fails, with the loader's reason.
//
// The library is loaded once per process, so the checks run in a child copy of this test
// executable whose library path holds a broken libcurl.so.4 that the dynamic loader finds
// first. The same path would stop the process before main if anything linked the library.

#include "platform/http_client/http_client.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace folioark::http_client {
namespace {

constexpr const char* child_marker = "FOLIOARK_HTTP_LIBRARY_ABSENT_CHILD";

// Run only by the test below, in the child process.
TEST(HttpClientLibraryAbsent, DISABLED_RequestsFailWithTheLoadersReason) {
    if (!std::getenv(child_marker)) GTEST_SKIP() << "runs only in the child process";
    runtime::Runtime rt(1);
    HttpClient client{ClientOptions{}};
    // Twice: the failure is remembered, not retried into a half-started client.
    for (int round = 0; round < 2; ++round) {
        Request request;
        request.url = "http://127.0.0.1:9/";
        try {
            rt.block_on(client.send(std::move(request)));
            ADD_FAILURE() << "a request went out without the library";
        } catch (const HttpError& e) {
            EXPECT_NE(std::string(e.what()).find("HTTP client library unavailable"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("libcurl.so.4"), std::string::npos) << e.what();
        }
    }
}

TEST(HttpClientLibraryAbsent, ClientsAreMadeAndRequestsFail) {
    folioark::testing::TempDir dir;
    std::ofstream(dir.path() / "libcurl.so.4") << "not a shared object\n";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto result = folioark::testing::run_process(
        {"env", "LD_LIBRARY_PATH=" + dir.path().string(), std::string(child_marker) + "=1", self,
         "--gtest_also_run_disabled_tests", "--gtest_filter=HttpClientLibraryAbsent.DISABLED_RequestsFailWithTheLoadersReason"});
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out << result.err;
}

}  // namespace
}  // namespace folioark::http_client
