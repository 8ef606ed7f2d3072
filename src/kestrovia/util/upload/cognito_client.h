// The Cognito calls of the session upload: password sign-in to a user pool, and the
// identity pool's exchange of an identity token for temporary storage credentials.
// All three are unsigned JSON calls.
#pragma once

#include <map>
#include <string>

#include "kestrovia/util/upload/sigv4.h"

namespace kestrovia::aws {

// InitiateAuth with USER_PASSWORD_AUTH; returns AuthenticationResult.IdToken. A challenge
// answer (no AuthenticationResult) throws ServiceError "ChallengeRequired".
std::string initiate_password_auth(const std::string& region, const std::string& client_id,
                                   const std::string& username, const std::string& password);

// Logins map of one entry: login-provider name to identity token.
using Logins = std::map<std::string, std::string>;

// GetId; returns IdentityId.
std::string get_identity_id(const std::string& region, const std::string& identity_pool_id, const Logins& logins);

// GetCredentialsForIdentity; returns the three credential parts.
Credentials get_credentials_for_identity(const std::string& region, const std::string& identity_id,
                                         const Logins& logins);

}  // namespace kestrovia::aws
