/*
 * Supplies the sign-in tests with a scripted service, an environment aimed at a chosen user pool,
 * and a throwaway application data folder. A test sends its answers to the peer process over HTTP,
 * lets a window talk to it, then fetches the recorded requests to check what was sent.
 */
#include "identity_peers.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "kestrovia/util/upload/http_client.h"

namespace signin_test {

using nlohmann::json;

ScriptedPool::ScriptedPool()
    : PortPeer({"/usr/bin/python3", kestrovia::testing::tool_path("identity_script_peer.py")}) {}

void ScriptedPool::script(const json& answers) const {
  kestrovia::aws::HttpRequest request;
  request.method = "PUT";
  request.url = endpoint() + "/__script";
  request.body = answers.dump();
  if (kestrovia::aws::perform(request).status != 200) throw std::runtime_error("the script was refused");
}

json ScriptedPool::calls() const {
  kestrovia::aws::HttpRequest request;
  request.url = endpoint() + "/__requests";
  return json::parse(kestrovia::aws::perform(request).body);
}

// An error answer in the service's form: the type goes in "__type", its text in "message".
json refusal(const std::string& code, const std::string& message) {
  return {{"status", 400}, {"body", {{"__type", code}, {"message", message}}}};
}

// Keeps the deployed settings except for the identity and the clock. The offset is in seconds, so
// 3600 puts the clock one hour ahead.
kestrovia::app::Environment environment_for(const std::string& region, const std::string& pool_id,
                                            const std::string& client_id, double now_offset) {
  kestrovia::app::AppEnvironment environment = kestrovia::app::AppEnvironment::deployed();
  environment.identity = {region, pool_id, client_id};
  environment.unix_now = [now_offset] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() + now_offset;
  };
  return std::make_shared<const kestrovia::app::AppEnvironment>(std::move(environment));
}

TemporaryAppData::TemporaryAppData() {
  char pattern[] = "/tmp/kestrovia-signin-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  setenv("LOCALAPPDATA", root_.c_str(), 1);
}

TemporaryAppData::~TemporaryAppData() {
  // Clears the variable instead of restoring an earlier value, so lifetimes of two such objects
  // should not overlap.
  unsetenv("LOCALAPPDATA");
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::string TemporaryAppData::credentials_file() const {
  return root_ + "/Quillmere/Kestrovia/credentials/.kestrovia_credentials.json";
}

}  // namespace signin_test
