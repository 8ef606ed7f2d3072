/*
 * Signs in with a password and exchanges an identity token for temporary credentials. The token
 * from initiate_password_auth belongs in the Logins map given to get_identity_id, whose result
 * then goes with a Logins map to get_credentials_for_identity. Each call builds a JSON body, sends
 * it through json_call and takes named strings out of the answer. No state is kept between the
 * calls.
 */
#include "kestrovia/util/upload/cognito_client.h"

#include <nlohmann/json.hpp>

#include "kestrovia/util/upload/aws_error.h"
#include "kestrovia/util/upload/aws_json_call.h"

namespace kestrovia::aws {
namespace {

using nlohmann::json;

json parse_answer(const std::string& text) {
  json answer = json::parse(text, nullptr, false);
  // json_call returns only for a 2xx answer, so the errors raised here and below concern the
  // content of an accepted call, not a refusal by the service.
  if (!answer.is_object()) throw ServiceError("InvalidResponse", "the service's answer is not a JSON object", 200);
  return answer;
}

std::string required_text(const json& object, const char* key, const char* where) {
  // The contains test has to precede the lookup, since operator[] on a const json object is
  // undefined for a missing key.
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) {
    throw ServiceError("InvalidResponse", std::string(where) + " answer holds no " + key, 200);
  }
  return object[key].get<std::string>();
}

json logins_json(const Logins& logins) {
  // Starting from an object makes an empty map go out as {} and not as null.
  json out = json::object();
  for (const auto& [provider, token] : logins) out[provider] = token;
  return out;
}

}  // namespace

std::string initiate_password_auth(const std::string& region, const std::string& client_id,
                                   const std::string& username, const std::string& password) {
  // The json library reads a braced list as an object when each item is a pair that starts with a
  // string, and this holds for the nested list too.
  json body = {{"AuthFlow", "USER_PASSWORD_AUTH"},
               {"AuthParameters", {{"USERNAME", username}, {"PASSWORD", password}}},
               {"ClientId", client_id}};
  json answer = parse_answer(json_call("COGNITO_IDENTITY_PROVIDER", "cognito-idp", region,
                                       "AWSCognitoIdentityProviderService.InitiateAuth", body.dump()));
  if (!answer.contains("AuthenticationResult") || !answer["AuthenticationResult"].is_object()) {
    // An answer with neither tokens nor a ChallengeName is reported as the challenge "unknown".
    std::string challenge = answer.value("ChallengeName", std::string("unknown"));
    throw ServiceError("ChallengeRequired", "sign-in answered with the challenge " + challenge + " instead of tokens", 200);
  }
  return required_text(answer["AuthenticationResult"], "IdToken", "InitiateAuth");
}

std::string get_identity_id(const std::string& region, const std::string& identity_pool_id, const Logins& logins) {
  json body = {{"IdentityPoolId", identity_pool_id}, {"Logins", logins_json(logins)}};
  json answer = parse_answer(json_call("COGNITO_IDENTITY", "cognito-identity", region,
                                       "AWSCognitoIdentityService.GetId", body.dump()));
  return required_text(answer, "IdentityId", "GetId");
}

Credentials get_credentials_for_identity(const std::string& region, const std::string& identity_id,
                                         const Logins& logins) {
  json body = {{"IdentityId", identity_id}, {"Logins", logins_json(logins)}};
  json answer = parse_answer(json_call("COGNITO_IDENTITY", "cognito-identity", region,
                                       "AWSCognitoIdentityService.GetCredentialsForIdentity", body.dump()));
  if (!answer.contains("Credentials")) {
    throw ServiceError("InvalidResponse", "GetCredentialsForIdentity answer holds no Credentials", 200);
  }
  // Credentials that are present but no object, such as null, are rejected by the first
  // required_text, so that error names AccessKeyId.
  const json& c = answer["Credentials"];
  return {required_text(c, "AccessKeyId", "GetCredentialsForIdentity"),
          required_text(c, "SecretKey", "GetCredentialsForIdentity"),
          required_text(c, "SessionToken", "GetCredentialsForIdentity")};
}

}  // namespace kestrovia::aws
