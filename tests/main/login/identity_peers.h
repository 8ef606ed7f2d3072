// The peers of the sign-in window tests besides moto_server's user pool: a scripted stand-in
// of the user pool service for answers moto does not give, and the environment they run in.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "../../kestrovia/util/upload/peer_process.h"
#include "main/app_environment.h"

namespace signin_test {

// tests/tools/identity_script_peer.py on a port of the system's choosing; stopped on destruction.
class ScriptedPool : public kestrovia::testing::PortPeer {
 public:
  ScriptedPool();

  const std::string& endpoint() const { return base(); }
  // {"<Operation>": [{"status": ..., "body": ...}, ...]}
  void script(const nlohmann::json& answers) const;
  // The calls so far: [{"operation": ..., "body": {...}}, ...]
  nlohmann::json calls() const;
};

// An answer of the scripted pool: a refusal with its code and message.
nlohmann::json refusal(const std::string& code, const std::string& message);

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
