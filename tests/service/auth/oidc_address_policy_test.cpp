// The OpenID provider client under the server's address policy: the connection test and the
// discovery reach no internal address, directly or through a redirect, unless allowed.
// The provider is a loopback host (tests/support/image_server.py) that records every path.

#include "core/auth/oidc_service.hpp"
#include "core/error/api_error.hpp"
#include "platform/http_client/child_process.hpp"
#include "service/auth/oidc_test_connection.hpp"
#include "service/remote_fetch/remote_fetch.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

namespace folioark::service::auth {
namespace {

namespace ip = boost::asio::ip;
namespace oidc = core::auth::oidc;
using remote_fetch::UrlPolicy;

class OidcAddressPolicy : public ::testing::Test {
protected:
    OidcAddressPolicy()
        : host_({"python3", std::string(FOLIOARK_SOURCE_DIR) + "/tests/support/image_server.py", dir_.path().string()}) {
        const auto line = host_.wait_for_line("LISTENING");
        port_ = line.substr(line.find(' ') + 1);
    }

    std::string requests() {
        auto service = oidc::OidcService::create();
        const auto reply = rt_.block_on(service->send({"GET", "http://127.0.0.1:" + port_ + "/requests", {}, {}}));
        return reply.body;
    }

    // The message of the discovery check of a connection test.
    std::string discovery_failure(const UrlPolicy& policy, const std::string& issuer) {
        auto service = oidc::OidcService::create(remote_fetch::connect_guard(policy));
        const auto report = rt_.block_on(test_connection(*service, issuer));
        EXPECT_FALSE(report.success) << issuer;
        if (report.checks.empty()) return "";
        EXPECT_EQ(report.checks.front().name, "Discovery Document");
        return report.checks.front().message;
    }

    folioark::testing::TempDir dir_;
    folioark::testing::ChildProcess host_;
    std::string port_;
    runtime::Runtime rt_{1};
};

TEST_F(OidcAddressPolicy, TheConnectionTestReachesNoInternalAddress) {
    const std::string refused = "Connection error: URL resolves to a private/internal address";
    const auto strict = UrlPolicy::strict();
    EXPECT_EQ(discovery_failure(strict, "http://127.0.0.1:" + port_ + "/direct"), refused);
    EXPECT_EQ(discovery_failure(strict, "http://169.254.169.254/latest"), refused);
    EXPECT_EQ(discovery_failure(strict, "http://localhost:" + port_ + "/by-name"), refused);
    // An allowed provider that redirects into the loopback network.
    const auto provider_only = UrlPolicy::strict_except({ip::make_address("127.0.0.1")});
    EXPECT_EQ(discovery_failure(provider_only,
                                "http://127.0.0.1:" + port_ + "/redirect?to=http://127.0.0.2:" + port_ + "/redirected"),
              refused);
    const auto asked = requests();
    EXPECT_EQ(asked.find("/direct"), std::string::npos) << asked;
    EXPECT_EQ(asked.find("/by-name"), std::string::npos) << asked;
    // The first hop's query names the second; only a line of its own is a request for it.
    EXPECT_FALSE(asked.starts_with("/redirected") || asked.find("\n/redirected") != std::string::npos) << asked;
    EXPECT_NE(asked.find("/redirect"), std::string::npos) << "the allowed hop was asked: " << asked;
}

TEST_F(OidcAddressPolicy, AnAllowedPrivateProviderIsReachedAndDiscoveryIsPolicedToo) {
    // The host answers 404 for the discovery path: reached, so the failure is the status.
    const auto allowed = UrlPolicy::strict_allowing("127.0.0.0/8");
    EXPECT_EQ(discovery_failure(allowed, "http://127.0.0.1:" + port_ + "/private-idp"), "HTTP 404 Not Found");
    EXPECT_NE(requests().find("/private-idp/.well-known/openid-configuration"), std::string::npos);

    auto service = oidc::OidcService::create(remote_fetch::connect_guard(UrlPolicy::strict()));
    try {
        rt_.block_on(service->discover("http://127.0.0.1:" + port_ + "/login-discovery"));
        FAIL() << "discovery reached loopback";
    } catch (const core::ApiError& e) {
        EXPECT_EQ(e.payload(), "OIDC discovery failed: URL resolves to a private/internal address");
    }
    EXPECT_EQ(requests().find("/login-discovery"), std::string::npos);
}

}  // namespace
}  // namespace folioark::service::auth
