#pragma once
// What the /ws tests share: the Node.js STOMP peer script, whether it can run here, and the raw
// frames they send through its "raw" scenario.

#include "support/peer.hpp"
#include "support/process.hpp"

#include <filesystem>
#include <string>

namespace folioark::api::testing::stomp_peer {

inline const std::string kPeer = std::string(FOLIOARK_SOURCE_DIR) + "/tests/e2e/stomp/stomp_peer.mjs";

inline bool peer_installed() {
    return std::filesystem::exists(std::string(FOLIOARK_SOURCE_DIR) + "/tests/e2e/node_modules/@stomp/stompjs") &&
           std::filesystem::exists(std::string(FOLIOARK_SOURCE_DIR) + "/tests/e2e/node_modules/ws") &&
           folioark::testing::run_process({"node", "--version"}).exit_code == 0;
}

inline std::string connect_frame(const std::string& token, const std::string& heartbeat = "0,0") {
    return std::string("CONNECT\naccept-version:1.2\nAuthorization:Bearer ") + token + "\nheart-beat:" + heartbeat + "\n\n" +
           std::string(1, '\0');
}
inline std::string subscribe_frame(const std::string& id, const std::string& destination) {
    return "SUBSCRIBE\nid:" + id + "\ndestination:" + destination + "\n\n" + std::string(1, '\0');
}

}  // namespace folioark::api::testing::stomp_peer

#define REQUIRE_STOMP_PEER()                                        \
    if (!::folioark::api::testing::stomp_peer::peer_installed()) \
    FOLIOARK_PEER_MISSING("node with @stomp/stompjs and ws (scripts/setup installs them)")
