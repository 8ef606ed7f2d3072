// Where the application signs in: the user pool and its app client.
#pragma once

#include <string>

namespace kestrovia::identity {

struct IdentitySettings {
  std::string region_name;
  std::string user_pool_id;
  std::string app_client_ID;

  // The values the application was built with.
  static IdentitySettings deployed();
};

}  // namespace kestrovia::identity
