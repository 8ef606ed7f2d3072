// The peers of the sign-in window tests: moto_server with a seeded user pool, and a
// scripted stand-in of the user pool service for answers moto does not give.
#pragma once

#include <sys/types.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "../../kestrovia/util/upload/peer_process.h"
#include "main/app_environment.h"

namespace signin_test {

// tests/tools/identity_script_peer.py on a port of the system's choosing; stopped on destruction.
class ScriptedPool {
 public:
  ScriptedPool();
  ~ScriptedPool();
  ScriptedPool(const ScriptedPool&) = delete;
  ScriptedPool& operator=(const ScriptedPool&) = delete;

  const std::string& endpoint() const { return endpoint_; }
  // {"<Operation>": [{"status": ..., "body": ...}, ...]}
  void script(const nlohmann::json& answers) const;
  // The calls so far: [{"operation": ..., "body": {...}}, ...]
  nlohmann::json calls() const;

 private:
  pid_t pid_ = -1;
  std::string endpoint_;
};

// An answer of the scripted pool: a refusal with its code and message.
nlohmann::json refusal(const std::string& code, const std::string& message);

// moto_server with identity_peer.py's pool (a clinician, a client and a newcomer on a temporary
// password); AWS_ENDPOINT_URL points at it while it lives.
class MotoPool {
 public:
  MotoPool();
  ~MotoPool();
  std::string operator[](const char* key) const { return pool_[key].get<std::string>(); }
  const std::string& endpoint() const { return moto_.endpoint(); }
  // True when boto3 signs in with this password.
  bool signs_in(const std::string& username, const std::string& password) const;

 private:
  kestrovia::testing::MotoServer moto_;
  nlohmann::json pool_;
};

// The shipped environment pointed at a pool; `now_offset` shifts the clock (token expiry).
kestrovia::app::Environment environment_for(const std::string& region, const std::string& pool_id,
                                            const std::string& client_id, double now_offset = 0.0);

// A fresh LOCALAPPDATA for the remembered-username file; removed on destruction.
class TemporaryAppData {
 public:
  TemporaryAppData();
  ~TemporaryAppData();
  std::string credentials_file() const;

 private:
  std::string root_;
};

}  // namespace signin_test
