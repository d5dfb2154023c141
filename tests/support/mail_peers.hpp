#pragma once
// The mail peers the transport tests run against, each on an ephemeral loopback port and
// speaking JSON lines to the test (tests/support/line_peer.hpp): the npm smtp-server package,
// Python's aiosmtpd, a stalling SMTP server and a scripted JMAP service. Plus a test CA with a
// server certificate for 127.0.0.1, made by the openssl command.

#include "platform/crypto/crypto.hpp"
#include "support/line_peer.hpp"
#include "support/peer.hpp"
#include "support/process.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace folioark::testing::mail {

namespace fs = std::filesystem;

inline fs::path peers_dir() { return fs::path(FOLIOARK_SOURCE_DIR) / "tests/support/mail_peers"; }
inline fs::path node_modules() { return fs::path(FOLIOARK_SOURCE_DIR) / "tests/e2e/node_modules"; }
inline bool smtp_server_installed() { return fs::exists(node_modules() / "smtp-server"); }
inline bool aiosmtpd_installed() { return run_process({"/usr/bin/python3", "-c", "import aiosmtpd"}).exit_code == 0; }

// A CA and a certificate for 127.0.0.1 signed by it, made once per process.
struct TestCa {
    fs::path ca_cert;
    fs::path server_cert;
    fs::path server_key;
    bool ok = false;
};

inline const TestCa& test_ca() {
    static TempDir dir;
    static const TestCa ca = [] {
        TestCa out;
        const auto d = dir.path();
        out.ca_cert = d / "ca.pem";
        out.server_cert = d / "server.pem";
        out.server_key = d / "server.key";
        const auto ext = d / "ext.cnf";
        std::ofstream(ext) << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
        const bool made =
            run_process({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                         "/CN=Folioark Test CA", "-keyout", (d / "ca.key").string(), "-out", out.ca_cert.string()})
                    .exit_code == 0 &&
            run_process({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
                         out.server_key.string(), "-out", (d / "server.csr").string()})
                    .exit_code == 0 &&
            run_process({"openssl", "x509", "-req", "-in", (d / "server.csr").string(), "-CA", out.ca_cert.string(),
                         "-CAkey", (d / "ca.key").string(), "-CAcreateserial", "-days", "2", "-extfile", ext.string(),
                         "-out", out.server_cert.string()})
                    .exit_code == 0;
        out.ok = made;
        return out;
    }();
    return ca;
}

// A started peer; null when it did not announce itself.
inline std::unique_ptr<LinePeer> start_peer(const std::vector<std::string>& argv) {
    auto peer = std::make_unique<LinePeer>();
    if (!peer->start(argv)) return nullptr;
    return peer;
}

inline std::unique_ptr<LinePeer> smtp_server_peer(const nlohmann::json& options) {
    return start_peer({"node", (peers_dir() / "smtp_server_peer.mjs").string(), node_modules().string(), options.dump()});
}

inline std::unique_ptr<LinePeer> aiosmtpd_peer(const nlohmann::json& options) {
    return start_peer({"/usr/bin/python3", (peers_dir() / "aiosmtpd_peer.py").string(), options.dump()});
}

inline std::unique_ptr<LinePeer> stalling_peer(const std::string& mode) {
    return start_peer({"/usr/bin/python3", (peers_dir() / "stalling_smtp_peer.py").string(), mode});
}

inline std::unique_ptr<LinePeer> jmap_stub(const nlohmann::json& script) {
    return start_peer({"/usr/bin/python3", (peers_dir() / "jmap_stub.py").string(), script.dump()});
}

inline int port_of(const LinePeer& peer) { return peer.announcement().value("port", 0); }

// The messages an SMTP peer accepted so far.
inline nlohmann::json sessions(LinePeer& peer) { return peer.ask({{"cmd", "sessions"}})["sessions"]; }

inline std::string message_of(const nlohmann::json& session) {
    return crypto::base64_decode(session["message"].get<std::string>()).value_or("");
}

}  // namespace folioark::testing::mail
