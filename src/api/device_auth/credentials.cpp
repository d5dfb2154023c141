/*
 * Builds the device resolvers positionally, so their order here must match DeviceCredentials; each
 * call makes its own OPDS cache.
 */
#include "api/device_auth/credentials.hpp"

#include "api/device_auth/kobo_auth.hpp"
#include "api/device_auth/koreader_auth.hpp"
#include "api/device_auth/opds_auth.hpp"

namespace folioark::api::device_auth {

DeviceCredentials device_credentials() {
    return {opds_auth::opds_user_resolver(std::make_shared<opds_auth::OpdsCredentialCache>()),
            koreader_auth::koreader_user_resolver(), kobo_auth::kobo_user_resolver()};
}

}  // namespace folioark::api::device_auth
