#include "identity_peers.h"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "kestrovia/util/upload/http_client.h"

extern char** environ;

namespace signin_test {

using nlohmann::json;

ScriptedPool::ScriptedPool() {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string script = std::string(KESTROVIA_SOURCE_DIR) + "/tests/tools/identity_script_peer.py";
  char* argv[] = {const_cast<char*>("/usr/bin/python3"), script.data(), nullptr};
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string port;
  char c;
  while (rc == 0 && read(out[0], &c, 1) == 1 && c != '\n') port.push_back(c);
  close(out[0]);
  if (rc != 0 || port.empty()) throw std::runtime_error("the scripted user pool did not start");
  endpoint_ = "http://127.0.0.1:" + port;
}

ScriptedPool::~ScriptedPool() {
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

void ScriptedPool::script(const json& answers) const {
  kestrovia::aws::HttpRequest request;
  request.method = "PUT";
  request.url = endpoint_ + "/__script";
  request.body = answers.dump();
  if (kestrovia::aws::perform(request).status != 200) throw std::runtime_error("the script was refused");
}

json ScriptedPool::calls() const {
  kestrovia::aws::HttpRequest request;
  request.url = endpoint_ + "/__requests";
  return json::parse(kestrovia::aws::perform(request).body);
}

json refusal(const std::string& code, const std::string& message) {
  return {{"status", 400}, {"body", {{"__type", code}, {"message", message}}}};
}

namespace {

std::vector<std::string> identity_peer(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"python3", std::string(KESTROVIA_SOURCE_DIR) + "/tests/tools/identity_peer.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

MotoPool::MotoPool() {
  setenv("AWS_ENDPOINT_URL", moto_.endpoint().c_str(), 1);
  auto setup = kestrovia::testing::run_program(identity_peer({"setup", moto_.endpoint()}));
  if (setup.status != 0) throw std::runtime_error("the user pool could not be set up: " + setup.out);
  pool_ = json::parse(setup.out);
}

MotoPool::~MotoPool() { unsetenv("AWS_ENDPOINT_URL"); }

bool MotoPool::signs_in(const std::string& username, const std::string& password) const {
  return kestrovia::testing::run_program(
             identity_peer({"signin", moto_.endpoint(), (*this)["client_id"], username, password}))
             .status == 0;
}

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
  unsetenv("LOCALAPPDATA");
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::string TemporaryAppData::credentials_file() const {
  return root_ + "/Quillmere/Kestrovia/credentials/.kestrovia_credentials.json";
}

}  // namespace signin_test
