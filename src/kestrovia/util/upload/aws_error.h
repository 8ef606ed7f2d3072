// Errors of the cloud services: the service's error code and its message.
#pragma once

#include <stdexcept>
#include <string>

namespace kestrovia::aws {

class ServiceError : public std::runtime_error {
 public:
  ServiceError(std::string code, std::string message, long http_status = 0)
      : std::runtime_error(code + ": " + message),
        code_(std::move(code)),
        message_(std::move(message)),
        http_status_(http_status) {}

  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  // 0 when no response arrived (a transport failure).
  long http_status() const { return http_status_; }

 private:
  std::string code_;
  std::string message_;
  long http_status_;
};

}  // namespace kestrovia::aws
