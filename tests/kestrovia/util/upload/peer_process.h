// Real peer processes of the tests: a program run to completion, a peer that serves on a port
// it prints, moto_server, and moto_server's user pool as tests/tools/identity_peer.py sets it up.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace kestrovia::testing {

struct RunResult {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out;
};

// Runs argv[0] (looked up on PATH) with `input` on its standard input and returns its exit
// status and standard output; standard error is shared with the test.
RunResult run_program(const std::vector<std::string>& argv, const std::string& input = "");

// The path of a peer script under tests/tools.
std::string tool_path(const std::string& script);

// The Python interpreter that has boto3 (the first python3 on PATH), the peer script under
// tests/tools and its arguments.
std::vector<std::string> tool_command(const std::string& script, const std::vector<std::string>& args = {});

// tool_command for tests/tools/aws_peer.py.
std::vector<std::string> aws_peer_command(const std::vector<std::string>& args);

// A peer program (argv[0] looked up on PATH) that prints its port on its first line and then
// serves on 127.0.0.1; stopped on destruction.
class PortPeer {
 public:
  explicit PortPeer(std::vector<std::string> argv);
  ~PortPeer();
  PortPeer(const PortPeer&) = delete;
  PortPeer& operator=(const PortPeer&) = delete;

  const std::string& base() const { return base_; }  // "http://127.0.0.1:<port>"

 private:
  pid_t pid_ = -1;
  std::string base_;
};

// moto_server on 127.0.0.1 with a port of the system's choosing; stopped on destruction.
class MotoServer {
 public:
  MotoServer();
  ~MotoServer();
  MotoServer(const MotoServer&) = delete;
  MotoServer& operator=(const MotoServer&) = delete;

  const std::string& endpoint() const { return endpoint_; }  // "http://127.0.0.1:<port>"

 private:
  pid_t pid_ = -1;
  std::string endpoint_;
  std::thread drain_;  // keeps reading the server's log so it never blocks on a full pipe
};

// moto_server with identity_peer.py's pool (a clinician, a client and a newcomer on a temporary
// password); AWS_ENDPOINT_URL points at it while it lives.
class MotoUserPool {
 public:
  MotoUserPool();
  ~MotoUserPool();
  MotoUserPool(const MotoUserPool&) = delete;
  MotoUserPool& operator=(const MotoUserPool&) = delete;

  const std::string& endpoint() const { return moto_.endpoint(); }
  // What the set-up printed: region, user_pool_id, client_id, the users and their passwords.
  const nlohmann::json& pool() const { return pool_; }
  std::string operator[](const char* key) const { return pool_[key].get<std::string>(); }
  // True when boto3 signs in with this password.
  bool signs_in(const std::string& username, const std::string& password) const;

 private:
  MotoServer moto_;
  nlohmann::json pool_;
};

}  // namespace kestrovia::testing
