#include "kestrovia/util/identity/identity_settings.h"

#include <cstdlib>

namespace kestrovia::identity {

namespace {

// The Linux build can be pointed at another user pool (a local one for the demo) without a
// rebuild; an unset or empty variable keeps the built value.
std::string built_or_overridden(const char* variable, const char* built) {
#ifdef __linux__
  const char* value = std::getenv(variable);
  if (value && *value) return value;
#else
  (void)variable;
#endif
  return built;
}

}  // namespace

IdentitySettings IdentitySettings::deployed() {
  return {built_or_overridden("KESTROVIA_IDENTITY_REGION", KESTROVIA_IDENTITY_REGION),
          built_or_overridden("KESTROVIA_IDENTITY_USER_POOL_ID", KESTROVIA_IDENTITY_USER_POOL_ID),
          built_or_overridden("KESTROVIA_IDENTITY_APP_CLIENT_ID", KESTROVIA_IDENTITY_APP_CLIENT_ID)};
}

}  // namespace kestrovia::identity
