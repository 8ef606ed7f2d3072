// The user pool's ID token: verification and the role it grants.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kestrovia/util/identity/identity_settings.h"

namespace kestrovia::identity {

// "https://cognito-idp.<region>.amazonaws.com/<pool>": the issuer the pool writes in its tokens.
std::string user_pool_issuer(const std::string& region_name, const std::string& user_pool_id);

// The pool's published signing keys (its JSON Web Key Set), fetched from the identity
// provider's endpoint (which AWS_ENDPOINT_URL_COGNITO_IDENTITY_PROVIDER / AWS_ENDPOINT_URL
// override). Throws std::runtime_error when they cannot be fetched or parsed.
nlohmann::json fetch_signing_keys(const std::string& region_name, const std::string& user_pool_id);

// The claims of `id_token` once its RS256 signature matches a key of `key_set`, its issuer is
// `issuer`, its audience holds `audience`, its token_use is "id" and its expiry lies after
// `now_seconds` (Unix time). Throws TokenError otherwise.
nlohmann::json verify_id_token(const std::string& id_token, const nlohmann::json& key_set, const std::string& issuer,
                               const std::string& audience, double now_seconds);

// The "cognito:groups" claim; empty when missing. Throws TokenError when it is not a list of texts.
std::vector<std::string> cognito_groups(const nlohmann::json& claims);

// Fetches the pool's keys, verifies the token for the settings' pool and app client and
// returns its groups. Throws on any failure (the caller then treats the list as empty).
std::vector<std::string> verified_groups(const std::string& id_token, const IdentitySettings& settings,
                                         const std::function<double()>& unix_now);

// "clinician" when the groups hold exactly "Clinician", else "client".
std::string role_for_groups(const std::vector<std::string>& groups);

}  // namespace kestrovia::identity
