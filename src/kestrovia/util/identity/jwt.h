// JSON Web Tokens: structure checks and RS256 signatures against a JSON Web Key Set.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrovia::identity {

class TokenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct JwtParts {
  nlohmann::json header;  // a JSON object
  nlohmann::json claims;  // a JSON object; not yet trusted
  std::string signing_input;  // "<header>.<payload>" as sent
  std::string signature;      // decoded bytes
};

// Splits a compact token into its three base64url parts and parses header and payload.
// Throws TokenError unless there are exactly three parts of the base64url alphabet, the
// first two decoding to JSON objects.
JwtParts decode_jwt(std::string_view token);

// Checks the signature of `token` with the RSA key of the set whose "kid" the header names.
// Only "RS256" is accepted. Returns the parts on success; throws TokenError otherwise.
JwtParts verify_rs256(std::string_view token, const nlohmann::json& key_set);

}  // namespace kestrovia::identity
