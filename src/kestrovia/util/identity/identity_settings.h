// Where the application signs in: the user pool and its app client.
#pragma once

#include <string>

namespace kestrovia::identity {

struct IdentitySettings {
  std::string region_name;
  std::string user_pool_id;
  std::string app_client_ID;

  // The values the application was built with; on Linux each can be replaced at run time by
  // a non-empty KESTROVIA_IDENTITY_REGION, KESTROVIA_IDENTITY_USER_POOL_ID or
  // KESTROVIA_IDENTITY_APP_CLIENT_ID.
  static IdentitySettings deployed();
};

}  // namespace kestrovia::identity
