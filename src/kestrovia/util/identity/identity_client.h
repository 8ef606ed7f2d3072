// The user-pool calls of sign-in, password change and reset, and account look-up.
#pragma once

#include <optional>
#include <string>

#include "kestrovia/util/upload/aws_error.h"

namespace kestrovia::identity {

// A refusal of the user pool: its error code (the exception name, such as
// "NotAuthorizedException") and message. Every other failure (no connection, an answer
// that is not the service's JSON) is thrown as std::runtime_error.
using ProviderError = aws::ServiceError;

struct AuthTokens {
  std::string access_token;  // empty when the result lacks it
  std::string id_token;
  std::string refresh_token;
};

// Answer of a sign-in or a challenge response: a challenge, a result, or (rarely) neither.
struct AuthAnswer {
  std::string challenge_name;  // empty when none was asked
  std::string session;         // the challenge's Session
  bool has_result = false;     // AuthenticationResult present and not empty
  AuthTokens tokens;
};

// A client of one region's user pool service; it sends no account credentials, secret hash
// or client metadata. The endpoint follows AWS_ENDPOINT_URL_COGNITO_IDENTITY_PROVIDER /
// AWS_ENDPOINT_URL. Calls block until answered.
class IdentityClient {
 public:
  explicit IdentityClient(std::string region_name);

  const std::string& region_name() const { return region_; }

  // InitiateAuth, USER_PASSWORD_AUTH.
  AuthAnswer initiate_password_auth(const std::string& client_id, const std::string& username,
                                    const std::string& password) const;

  // RespondToAuthChallenge, NEW_PASSWORD_REQUIRED.
  AuthAnswer respond_new_password(const std::string& client_id, const std::string& username,
                                  const std::string& new_password, const std::string& session) const;

  // InitiateAuth, REFRESH_TOKEN_AUTH; the new AccessToken. An answer without one throws
  // std::runtime_error.
  std::string refresh_access_token(const std::string& client_id, const std::string& refresh_token) const;

  // GetUser; the Value of the first "email" entry of UserAttributes, none without one.
  std::optional<std::string> get_user_email(const std::string& access_token) const;

  // ForgotPassword. The pool's UserNotFoundException arrives as ProviderError like any
  // refusal; the caller decides how to show it.
  void forgot_password(const std::string& client_id, const std::string& username) const;

  // ConfirmForgotPassword.
  void confirm_forgot_password(const std::string& client_id, const std::string& username,
                               const std::string& confirmation_code, const std::string& password) const;

 private:
  std::string call(const std::string& operation, const std::string& body) const;

  std::string region_;
};

}  // namespace kestrovia::identity
