/*
 * Runs OIDC discovery, key-set fetching and ID token verification against a live provider on
 * loopback. ProviderProcess starts a node script, reads the issuer and an ID token from the
 * script's first output line, and stops it when the test ends. The main test follows the path of a
 * login check: discover the issuer, fetch its keys, choose one by the token's header, then decode
 * the token with it. The second test covers a provider that cannot be reached.
 */
#include "core/auth/oidc.hpp"
#include "core/auth/oidc_service.hpp"
#include "core/error/api_error.hpp"

#include <gtest/gtest.h>

#include "support/peer.hpp"
#include <nlohmann/json.hpp>

#include <filesystem>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

// Discovery and key-set fetching over real HTTP against oidc-provider (npm, installed by
// scripts/setup into tests/e2e/node_modules), started on loopback by the test.

namespace folioark::core::auth::oidc {
namespace {

// Owns the child process and the parent's ends of two pipes. The destructor also cleans up after a
// start that returned false, so callers need no extra steps.
class ProviderProcess {
public:
    // Starts the provider and reads its one-line JSON announcement (up to 30 s).
    bool start(const std::string& script) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            // The child must drop its copy of the write end of its own input; otherwise it would
            // never see end of input when the parent closes its side.
            close(in[1]);
            close(out[0]);
            execlp("node", "node", script.c_str(), static_cast<char*>(nullptr));
            // Reached only if node could not be run. _exit skips the exit handlers and buffered
            // output copied from the test process.
            _exit(127);
        }
        close(in[0]);
        // With the parent's copy closed, a child that dies ends the pipe: read returns 0 and start
        // returns false at once instead of waiting for the timeout.
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        std::string line;
        char c;
        pollfd p{stdout_, POLLIN, 0};
        // The 30000 ms limit applies to each wait for a byte, not to the whole line.
        while (poll(&p, 1, 30000) > 0 && read(stdout_, &c, 1) == 1) {
            if (c == '\n') {
                // With exceptions turned off, bad JSON yields a discarded value, which is not an
                // object, so start returns false.
                announcement = nlohmann::json::parse(line, nullptr, false);
                return announcement.is_object();
            }
            line.push_back(c);
        }
        return false;
    }
    ~ProviderProcess() {
        if (stdin_ >= 0) close(stdin_);  // the provider stops at end of input
        if (pid_ > 0) {
            // Polls up to 50 times, 100 ms apart, giving the provider about five seconds to stop
            // by itself.
            for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(100000);
            // Zero means still running. If the loop has already reaped the child, waitpid returns
            // -1 here and no signal goes to a process id that may have been reused.
            if (waitpid(pid_, nullptr, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        if (stdout_ >= 0) close(stdout_);
    }
    nlohmann::json announcement;

private:
    // The -1 values tell the destructor what was never opened or started.
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
};

TEST(OidcProvider, DiscoversFetchesKeysAndVerifiesTheProvidersSignature) {
    const std::string e2e = std::string(FOLIOARK_SOURCE_DIR) + "/tests/e2e";
    if (!std::filesystem::exists(e2e + "/node_modules/oidc-provider")) {
        FOLIOARK_PEER_MISSING("oidc-provider is not installed: run scripts/setup");
    }
    ProviderProcess provider;
    ASSERT_TRUE(provider.start(e2e + "/oidc_provider.mjs"));
    const std::string issuer = provider.announcement["issuer"].get<std::string>();
    const std::string id_token = provider.announcement["id_token"].get<std::string>();

    runtime::Runtime rt(1);
    const auto service = OidcService::create();
    // Passed with a final slash, while the document's issuer must come back without it.
    const auto document = rt.block_on(service->discover(issuer + "/"));
    EXPECT_EQ(document.issuer, issuer);
    EXPECT_EQ(document.jwks_uri, issuer + "/jwks");
    EXPECT_EQ(document.code_challenge_methods_supported, std::vector<std::string>{"S256"});
    EXPECT_EQ(document.backchannel_logout_supported, true);

    const auto keys = rt.block_on(service->fetch_jwks(document.jwks_uri));
    ASSERT_EQ(keys.size(), 2u);

    const auto header = jwt::decode_header(id_token);
    const auto key = decoding_key_from_jwks(keys, header.kid, header.alg);
    jwt::Validation v;
    v.algorithms = {header.alg};
    v.leeway = 30;
    v.issuers = std::vector<std::string>{issuer, issuer + "/"};
    v.audiences = std::vector<std::string>{"folioark-web"};
    // The provider issues its token while the test runs, so expiry is judged by the real clock.
    const auto claims = jwt::decode<IdTokenClaims>(id_token, key, v, unix_now());
    EXPECT_EQ(claims.sub, "e2e-user");
    EXPECT_EQ(claims.nonce, "e2e-nonce");
    // The EC key of the set serves ES256 only.
    EXPECT_NO_THROW(decoding_key_from_jwks(keys, std::string("ec-e2e"), jwt::Algorithm::ES256));
}

TEST(OidcProvider, UnreachableProviderIsATransportFailure) {
    // Port 9 (discard) on loopback: nothing listens there in the test environment.
    runtime::Runtime rt(1);
    const auto service = OidcService::create();
    try {
        rt.block_on(service->discover("http://127.0.0.1:9"));
        FAIL() << "discovery of a closed port succeeded";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.kind(), ApiErrorKind::Internal);
        // Just the prefix is compared, as the rest depends on the transport's own error text.
        EXPECT_TRUE(e.payload().starts_with("OIDC discovery failed: ")) << e.payload();
    }
}

}  // namespace
}  // namespace folioark::core::auth::oidc
