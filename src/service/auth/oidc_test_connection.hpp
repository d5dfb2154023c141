#pragma once
// The connection test of the OIDC settings page: the provider's discovery document and key
// set are fetched (each within the provider client's time limit) and judged check by check.
// Nothing is stored and the login caches are not touched.

#include "service/core_names.hpp"

#include "core/auth/oidc.hpp"
#include "core/auth/oidc_service.hpp"

#include <string>
#include <vector>

namespace folioark::service::auth {

struct OidcTestConnectionReport {
    bool success = false;
    std::vector<core::auth::oidc::OidcTestCheck> checks;

    static constexpr auto json_record() {
        using S = OidcTestConnectionReport;
        return json::record("OidcTestConnectionReport", json::required("success", &S::success),
                            json::required("checks", &S::checks));
    }
};

runtime::Task<OidcTestConnectionReport> test_connection(core::auth::oidc::OidcService& oidc, std::string issuer_uri);

}  // namespace folioark::service::auth
