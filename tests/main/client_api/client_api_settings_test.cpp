// The client API endpoint override read from the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "main/client_api/client_api.h"

namespace kestrovia::client_api {
namespace {

// Checks how ClientApiSettings::from_environment() turns KESTROVIA_CLIENT_API_URL into the list,
// create and delete bases. The tests write the variable into the process environment and read the
// settings back, so their shared state is the process itself and not the fixture. TearDown unsets
// it after each test, so a value left by the last table row cannot reach a later test.
class EndpointOverride : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("KESTROVIA_CLIENT_API_URL"); }
};

TEST_F(EndpointOverride, UnsetOrEmptyKeepsTheDeployedHosts) {
  const ClientApiSettings deployed = ClientApiSettings::deployed();
  // The null pass has to come first, while the variable is still absent. The cast gives the braced
  // list a single element type, which nullptr and "" would not deduce.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    if (value) setenv("KESTROVIA_CLIENT_API_URL", value, 1);
    const ClientApiSettings settings = ClientApiSettings::from_environment();
    EXPECT_EQ(settings.list_base, deployed.list_base);
    EXPECT_EQ(settings.create_base, deployed.create_base);
    EXPECT_EQ(settings.delete_base, deployed.delete_base);
  }
}

TEST_F(EndpointOverride, OneBaseForAllThreeEndpoints) {
  struct Case {
    const char* value;
    std::optional<std::string> base;  // none: refused
  } cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://localhost:8080/", "http://localhost:8080"},
      {"http://LocalHost", "http://LocalHost"},
      {"http://127.12.0.3:9000/stage//", "http://127.12.0.3:9000/stage"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"https://clients.example.com", "https://clients.example.com"},
      {"https://clients.example.com:8443/v1", "https://clients.example.com:8443/v1"},
      {"http://clients.example.com", std::nullopt},
      {"http://10.0.0.5:8080", std::nullopt},
      {"http://127.0.0.1.example.com", std::nullopt},
      {"http://localhost.example.com", std::nullopt},
      {"http://127.0.0.1@evil.example", std::nullopt},
      {"http://127.0.0.256", std::nullopt},
      {"http://[::2]:80", std::nullopt},
      {"ftp://127.0.0.1", std::nullopt},
      {"127.0.0.1:8080", std::nullopt},
      {"http://", std::nullopt},
      {"http://127.0.0.1:", std::nullopt},
      {"http://127.0.0.1:80x", std::nullopt},
      {"http://127.0.0.1:70000", std::nullopt},
      {"http://127.0.0.1:8080/?clinician=x", std::nullopt},
      {"https://clients.example.com#x", std::nullopt},
      {"https://bad host.example", std::nullopt},
  };
  for (const auto& c : cases) {
    // The 1 overwrites the previous row's value.
    setenv("KESTROVIA_CLIENT_API_URL", c.value, 1);
    if (c.base) {
      const ClientApiSettings settings = ClientApiSettings::from_environment();
      EXPECT_EQ(settings.list_base, *c.base) << c.value;
      EXPECT_EQ(settings.create_base, *c.base) << c.value;
      EXPECT_EQ(settings.delete_base, *c.base) << c.value;
    } else {
      // A refused value throws; it does not fall back to the deployed hosts.
      EXPECT_THROW(ClientApiSettings::from_environment(), std::invalid_argument) << c.value;
    }
  }
}

}  // namespace
}  // namespace kestrovia::client_api
