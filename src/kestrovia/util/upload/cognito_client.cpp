#include "kestrovia/util/upload/cognito_client.h"

#include <nlohmann/json.hpp>

#include "kestrovia/util/upload/aws_endpoint.h"
#include "kestrovia/util/upload/aws_error.h"
#include "kestrovia/util/upload/http_client.h"

namespace kestrovia::aws {
namespace {

using nlohmann::json;

// "com.amazonaws.cognito#NotAuthorizedException" and "NotAuthorizedException:http://..."
// both name the code NotAuthorizedException.
std::string bare_code(std::string code) {
  if (auto colon = code.find(':'); colon != std::string::npos) code.resize(colon);
  if (auto hash = code.rfind('#'); hash != std::string::npos) code.erase(0, hash + 1);
  return code;
}

[[noreturn]] void throw_service_error(const HttpResponse& response) {
  std::string code;
  std::string message;
  json body = json::parse(response.body, nullptr, false);
  if (body.is_object()) {
    for (const char* key : {"__type", "code", "Code"}) {
      if (body.contains(key) && body[key].is_string()) {
        code = body[key].get<std::string>();
        break;
      }
    }
    for (const char* key : {"message", "Message"}) {
      if (body.contains(key) && body[key].is_string()) {
        message = body[key].get<std::string>();
        break;
      }
    }
  }
  if (code.empty()) {
    auto header = response.headers.find("x-amzn-errortype");
    if (header != response.headers.end()) code = header->second;
  }
  code = bare_code(code);
  if (code.empty()) code = "HTTP" + std::to_string(response.status);
  throw ServiceError(code, message, response.status);
}

json parse_answer(const std::string& text) {
  json answer = json::parse(text, nullptr, false);
  if (!answer.is_object()) throw ServiceError("InvalidResponse", "the service's answer is not a JSON object", 200);
  return answer;
}

std::string required_text(const json& object, const char* key, const char* where) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) {
    throw ServiceError("InvalidResponse", std::string(where) + " answer holds no " + key, 200);
  }
  return object[key].get<std::string>();
}

json logins_json(const Logins& logins) {
  json out = json::object();
  for (const auto& [provider, token] : logins) out[provider] = token;
  return out;
}

// Performs a JSON 1.1 call ("X-Amz-Target: <target>") against the service's endpoint and
// returns the answer's text; a non-2xx answer throws the service's error.
std::string json_call(const std::string& service_env_name, const std::string& host_prefix,
                      const std::string& region, const std::string& target, const std::string& body) {
  Endpoint endpoint = resolve_endpoint(service_env_name, host_prefix, region);
  HttpRequest request;
  request.method = "POST";
  request.url = endpoint.base_url + "/";
  request.headers = {{"Content-Type", "application/x-amz-json-1.1"}, {"X-Amz-Target", target}};
  request.body = body;
  HttpResponse response = perform(request);
  if (response.status < 200 || response.status >= 300) throw_service_error(response);
  return response.body;
}

}  // namespace

std::string initiate_password_auth(const std::string& region, const std::string& client_id,
                                   const std::string& username, const std::string& password) {
  json body = {{"AuthFlow", "USER_PASSWORD_AUTH"},
               {"AuthParameters", {{"USERNAME", username}, {"PASSWORD", password}}},
               {"ClientId", client_id}};
  json answer = parse_answer(json_call("COGNITO_IDENTITY_PROVIDER", "cognito-idp", region,
                                       "AWSCognitoIdentityProviderService.InitiateAuth", body.dump()));
  if (!answer.contains("AuthenticationResult") || !answer["AuthenticationResult"].is_object()) {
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
  const json& c = answer["Credentials"];
  return {required_text(c, "AccessKeyId", "GetCredentialsForIdentity"),
          required_text(c, "SecretKey", "GetCredentialsForIdentity"),
          required_text(c, "SessionToken", "GetCredentialsForIdentity")};
}

}  // namespace kestrovia::aws
