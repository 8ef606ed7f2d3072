/*
 * Speaks to a Cognito user pool through JSON requests. Each public method builds a body and sends
 * it through call, which separates the pool's refusals from other failures; the sign-in, refresh
 * and look-up methods then parse the answer, tolerating missing members. The object keeps only the
 * region, so challenge sessions and tokens have to be carried from one call to the next by the
 * caller.
 */
#include "kestrovia/util/identity/identity_client.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "kestrovia/util/upload/aws_json_call.h"

namespace kestrovia::identity {
namespace {

using nlohmann::json;

json parse_object(const std::string& text, const std::string& operation) {
  json answer = json::parse(text, nullptr, false);
  // The message names only the operation, because the answer itself may contain tokens.
  if (!answer.is_object()) throw std::runtime_error(operation + ": the user pool's answer is not a JSON object");
  return answer;
}

// A missing member, one that is not text and a parent that is not an object all give an empty
// string, so callers test for emptiness and need no type checks.
std::string text_member(const json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Expects an object, as parse_object guarantees. Challenge and result are read independently, so
// an answer with neither leaves every text empty and has_result false.
AuthAnswer auth_answer(const json& answer) {
  AuthAnswer out;
  out.challenge_name = text_member(answer, "ChallengeName");
  out.session = text_member(answer, "Session");
  auto result = answer.find("AuthenticationResult");
  // A null or empty AuthenticationResult counts as no result, so has_result does not promise that
  // each token is filled.
  if (result != answer.end() && result->is_object() && !result->empty()) {
    out.has_result = true;
    out.tokens = {text_member(*result, "AccessToken"), text_member(*result, "IdToken"),
                  text_member(*result, "RefreshToken")};
  }
  return out;
}

}  // namespace

IdentityClient::IdentityClient(std::string region_name) : region_(std::move(region_name)) {}

std::string IdentityClient::call(const std::string& operation, const std::string& body) const {
  try {
    return aws::json_call("COGNITO_IDENTITY_PROVIDER", "cognito-idp", region_,
                          "AWSCognitoIdentityProviderService." + operation, body);
  } catch (const aws::ServiceError& error) {
    // The bare throw keeps the error's type and code for callers that react to them. An error with
    // a status below 400 is no refusal by the pool, so it is rethrown as a plain runtime_error
    // prefixed with the operation.
    if (error.http_status() >= 400) throw;  // the pool's own refusal
    throw std::runtime_error(operation + ": " + error.what());
  }
}

AuthAnswer IdentityClient::initiate_password_auth(const std::string& client_id, const std::string& username,
                                                  const std::string& password) const {
  // nlohmann/json makes an object of a brace list only while every element is a pair that starts
  // with a text; an entry of another shape would turn the list into an array. The body holds the
  // password in plain form, so keep it out of logs.
  json body = {{"AuthFlow", "USER_PASSWORD_AUTH"},
               {"AuthParameters", {{"USERNAME", username}, {"PASSWORD", password}}},
               {"ClientId", client_id}};
  return auth_answer(parse_object(call("InitiateAuth", body.dump()), "InitiateAuth"));
}

// The session must be the one returned with the challenge that this call answers.
AuthAnswer IdentityClient::respond_new_password(const std::string& client_id, const std::string& username,
                                                const std::string& new_password, const std::string& session) const {
  json body = {{"ChallengeName", "NEW_PASSWORD_REQUIRED"},
               {"ChallengeResponses", {{"USERNAME", username}, {"NEW_PASSWORD", new_password}}},
               {"ClientId", client_id},
               {"Session", session}};
  return auth_answer(parse_object(call("RespondToAuthChallenge", body.dump()), "RespondToAuthChallenge"));
}

std::string IdentityClient::refresh_access_token(const std::string& client_id,
                                                 const std::string& refresh_token) const {
  json body = {{"AuthFlow", "REFRESH_TOKEN_AUTH"},
               {"AuthParameters", {{"REFRESH_TOKEN", refresh_token}}},
               {"ClientId", client_id}};
  AuthAnswer answer = auth_answer(parse_object(call("InitiateAuth", body.dump()), "InitiateAuth"));
  // A challenge in place of tokens also ends here, since it leaves the access token empty. Any
  // other token in the answer is discarded.
  if (answer.tokens.access_token.empty()) {
    throw std::runtime_error("InitiateAuth: the refresh answer holds no access token");
  }
  return answer.tokens.access_token;
}

std::optional<std::string> IdentityClient::get_user_email(const std::string& access_token) const {
  json answer = parse_object(call("GetUser", json{{"AccessToken", access_token}}.dump()), "GetUser");
  auto attributes = answer.find("UserAttributes");
  if (attributes == answer.end() || !attributes->is_array()) return std::nullopt;
  for (const json& entry : *attributes) {
    // The first "email" entry decides: if its Value is missing or not text, the search ends
    // without a result. The match also proves that entry is an object, which the look-up of Value
    // relies on.
    if (text_member(entry, "Name") == "email") {
      auto value = entry.find("Value");
      if (value != entry.end() && value->is_string()) return value->get<std::string>();
      return std::nullopt;
    }
  }
  return std::nullopt;
}

void IdentityClient::forgot_password(const std::string& client_id, const std::string& username) const {
  // The answer is dropped unparsed; failure shows only as an exception from call.
  call("ForgotPassword", json{{"ClientId", client_id}, {"Username", username}}.dump());
}

void IdentityClient::confirm_forgot_password(const std::string& client_id, const std::string& username,
                                             const std::string& confirmation_code,
                                             const std::string& password) const {
  json body = {{"ClientId", client_id},
               {"ConfirmationCode", confirmation_code},
               {"Password", password},
               {"Username", username}};
  // As in forgot_password, a normal return is the only sign of success.
  call("ConfirmForgotPassword", body.dump());
}

}  // namespace kestrovia::identity
