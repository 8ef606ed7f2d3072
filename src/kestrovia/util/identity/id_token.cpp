/*
 * Turns a user pool's ID token into the groups and role of its holder. verified_groups runs the
 * whole chain: check the token's form, fetch the pool's keys, verify signature and claims, then
 * read the groups. role_for_groups is a separate last step for the caller.
 */
#include "kestrovia/util/identity/id_token.h"

#include <algorithm>
#include <stdexcept>

#include "kestrovia/util/identity/jwt.h"
#include "kestrovia/util/upload/aws_endpoint.h"
#include "kestrovia/util/upload/http_client.h"
#include "kestrovia/util/upload/sigv4.h"

namespace kestrovia::identity {

using nlohmann::json;

// verify_id_token compares this text exactly, so it must not gain a trailing slash. It does not
// follow an endpoint override: a substitute pool must still write this issuer in its tokens.
std::string user_pool_issuer(const std::string& region_name, const std::string& user_pool_id) {
  return "https://cognito-idp." + region_name + ".amazonaws.com/" + user_pool_id;
}

json fetch_signing_keys(const std::string& region_name, const std::string& user_pool_id) {
  aws::Endpoint endpoint = aws::resolve_endpoint("COGNITO_IDENTITY_PROVIDER", "cognito-idp", region_name);
  aws::HttpRequest request;
  request.url = endpoint.base_url + "/" + aws::uri_encode(user_pool_id, false) + "/.well-known/jwks.json";
  aws::HttpResponse response = aws::perform(request);
  if (response.status != 200) {
    throw std::runtime_error("signing keys could not be fetched: HTTP " + std::to_string(response.status));
  }
  // With exceptions switched off, malformed text yields a discarded value, which is not an object,
  // so the next check covers both cases.
  json keys = json::parse(response.body, nullptr, false);
  if (!keys.is_object()) throw std::runtime_error("signing keys are not a JSON object");
  return keys;
}

json verify_id_token(const std::string& id_token, const json& key_set, const std::string& issuer,
                     const std::string& audience, double now_seconds) {
  // The signature is checked first, so no claim is judged before it is known to come from the
  // key's holder. Below, a missing claim reads as null, which equals no text and so fails like a
  // wrong one.
  json claims = verify_rs256(id_token, key_set).claims;
  if (claims.value("iss", json()) != issuer) throw TokenError("token comes from another issuer");
  const json aud = claims.value("aud", json());
  // A JWT may carry its audience as one text or as a list; in a list, one match is enough.
  bool audience_ok = aud == audience || (aud.is_array() && std::find(aud.begin(), aud.end(), audience) != aud.end());
  if (!audience_ok) throw TokenError("token is meant for another audience");
  if (claims.value("token_use", json()) != "id") throw TokenError("token is not an ID token");
  const json exp = claims.value("exp", json());
  if (!exp.is_number()) throw TokenError("token has no expiry");
  // There is no leeway: an expiry of 1000 passes at 999.5 and is refused at 1000.
  if (exp.get<double>() <= now_seconds) throw TokenError("token has expired");
  return claims;
}

std::vector<std::string> cognito_groups(const json& claims) {
  auto it = claims.find("cognito:groups");
  if (it == claims.end()) return {};
  if (!it->is_array()) throw TokenError("cognito:groups is not a list");
  std::vector<std::string> groups;
  for (const json& group : *it) {
    if (!group.is_string()) throw TokenError("cognito:groups holds a value that is not text");
    groups.push_back(group.get<std::string>());
  }
  return groups;
}

std::vector<std::string> verified_groups(const std::string& id_token, const IdentitySettings& settings,
                                         const std::function<double()>& unix_now) {
  decode_jwt(id_token);  // a malformed token fails before any request
  json keys = fetch_signing_keys(settings.region_name, settings.user_pool_id);
  // The clock is read after the key request, so a token that expires while the request runs is
  // refused.
  return cognito_groups(verify_id_token(id_token, keys, user_pool_issuer(settings.region_name, settings.user_pool_id),
                                        settings.app_client_ID, unix_now()));
}

std::string role_for_groups(const std::vector<std::string>& groups) {
  // The comparison is case-sensitive, and an empty list also ends as "client".
  return std::find(groups.begin(), groups.end(), "Clinician") != groups.end() ? "clinician" : "client";
}

}  // namespace kestrovia::identity
