/*
 * Serves key sets from a map indexed by region and pool, and uses them to check ID tokens. A
 * token's header supplies the key id, the cache returns a set (fetching when that id is not held),
 * and the raw token is then verified against the set before its groups are read. One mutex guards
 * the map.
 */
#include "kestrovia/util/identity/signing_key_cache.h"

#include "kestrovia/util/identity/id_token.h"
#include "kestrovia/util/identity/jwt.h"

namespace kestrovia::identity {
namespace {

using nlohmann::json;

bool holds_key(const json& key_set, const std::string& key_id) {
  auto keys = key_set.find("keys");
  if (keys == key_set.end() || !keys->is_array()) return false;
  for (const json& key : *keys) {
    // A missing "kid" becomes null and a non-text one keeps its type; neither equals a string, so
    // such entries are passed over without throwing.
    if (key.is_object() && key.value("kid", json()) == key_id) return true;
  }
  return false;
}

}  // namespace

SigningKeyCache::SigningKeyCache(Fetch fetch) : fetch_(fetch ? std::move(fetch) : Fetch(fetch_signing_keys)) {}

json SigningKeyCache::keys_for(const std::string& region_name, const std::string& user_pool_id,
                               const std::string& key_id) {
  // Held during the fetch too: callers arriving meanwhile wait, even for other pools, and then
  // find the new set instead of requesting it again.
  std::lock_guard lock(mutex_);
  const auto pool = std::make_pair(region_name, user_pool_id);
  auto cached = key_sets_.find(pool);
  if (cached != key_sets_.end() && holds_key(cached->second, key_id)) return cached->second;
  json fresh = fetch_(region_name, user_pool_id);
  // Reached only if the fetch returned, so a throwing fetch leaves the pool's earlier set in
  // place.
  key_sets_[pool] = fresh;
  return fresh;
}

SigningKeyCache& SigningKeyCache::shared() {
  static SigningKeyCache cache;
  return cache;
}

std::vector<std::string> verified_groups(const std::string& id_token, const IdentitySettings& settings,
                                         const std::function<double()>& unix_now, SigningKeyCache& keys) {
  const JwtParts parts = decode_jwt(id_token);  // a malformed token fails before any request
  const json kid = parts.header.value("kid", json());
  const json key_set = keys.keys_for(settings.region_name, settings.user_pool_id, kid.is_string() ? kid.get<std::string>() : "");
  return cognito_groups(verify_id_token(id_token, key_set, user_pool_issuer(settings.region_name, settings.user_pool_id),
                                        settings.app_client_ID, unix_now()));
}

}  // namespace kestrovia::identity
