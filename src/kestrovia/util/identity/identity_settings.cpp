#include "kestrovia/util/identity/identity_settings.h"

namespace kestrovia::identity {

IdentitySettings IdentitySettings::deployed() {
  return {KESTROVIA_IDENTITY_REGION, KESTROVIA_IDENTITY_USER_POOL_ID, KESTROVIA_IDENTITY_APP_CLIENT_ID};
}

}  // namespace kestrovia::identity
