// Real peer processes for the upload tests: a program run to completion, and moto_server.
#pragma once

#include <sys/types.h>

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

// The Python interpreter that has boto3 (the first python3 on PATH) and the peer script.
std::vector<std::string> aws_peer_command(const std::vector<std::string>& args);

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

}  // namespace kestrovia::testing
