// The user pools' signing keys, kept for the life of the process.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "kestrovia/util/identity/identity_settings.h"

namespace kestrovia::identity {

class SigningKeyCache {
 public:
  using Fetch = std::function<nlohmann::json(const std::string& region_name, const std::string& user_pool_id)>;

  // `fetch` defaults to fetch_signing_keys.
  explicit SigningKeyCache(Fetch fetch = {});

  // The pool's key set, fetched at the first request for the pool and again whenever the
  // cached set has no key `key_id` (the pool has rotated its keys). Thread-safe; a failed
  // fetch throws and caches nothing.
  nlohmann::json keys_for(const std::string& region_name, const std::string& user_pool_id, const std::string& key_id);

  // The cache the windows of this process share.
  static SigningKeyCache& shared();

 private:
  Fetch fetch_;
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, nlohmann::json> key_sets_;
};

// As verified_groups (id_token.h), with the pool's keys taken from `keys`.
std::vector<std::string> verified_groups(const std::string& id_token, const IdentitySettings& settings,
                                         const std::function<double()>& unix_now, SigningKeyCache& keys);

}  // namespace kestrovia::identity
