// One line per kind per interval, and the count of what was held back.
#include "kestrovia/line_rate_limit.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace kestrovia {
namespace {

using std::chrono::seconds;

TEST(LineRateLimiter, OneLinePerKindPerIntervalWithTheHeldBackCount) {
  std::chrono::steady_clock::time_point now{};
  LineRateLimiter limiter(seconds(10), [&] { return now; });
  struct Step {
    int at_s;
    const char* kind;
    std::optional<long long> expected;
  };
  const Step steps[] = {
      {0, "connected", 0},             {0, "connected", std::nullopt}, {3, "connected", std::nullopt},
      {3, "disconnected", 0},          // kinds are counted apart
      {9, "connected", std::nullopt},  {10, "connected", 3},           {10, "connected", std::nullopt},
      {25, "connected", 1},            {40, "connected", 0},           {40, "disconnected", 0},
  };
  for (const Step& step : steps) {
    now = std::chrono::steady_clock::time_point(seconds(step.at_s));
    EXPECT_EQ(limiter.admit(step.kind), step.expected) << step.at_s << " s " << step.kind;
  }
  // 40 s: nothing held back since the last lines; then held-back counts are taken once.
  EXPECT_TRUE(limiter.take_held_back().empty());
  EXPECT_EQ(limiter.admit("connected"), std::nullopt);
  EXPECT_EQ(limiter.admit("connected"), std::nullopt);
  EXPECT_EQ(limiter.admit("disconnected"), std::nullopt);
  EXPECT_EQ(limiter.take_held_back(),
            (std::map<std::string, long long>{{"connected", 2}, {"disconnected", 1}}));
  EXPECT_TRUE(limiter.take_held_back().empty());
  now += seconds(10);
  EXPECT_EQ(limiter.admit("connected"), 0);  // the taken count is not told again

  EXPECT_EQ(LineRateLimiter::held_back(1, "Client connected: a"),
            "Suppressed 1 similar line, the newest: Client connected: a");
  EXPECT_EQ(LineRateLimiter::held_back(3, "Client connected: a"),
            "Suppressed 3 similar lines, the newest: Client connected: a");
  EXPECT_EQ(LineRateLimiter::counted("Client connected: a", 0), "Client connected: a");
  EXPECT_EQ(LineRateLimiter::counted("Client connected: a", 3), "Client connected: a (3 similar lines suppressed)");
}

}  // namespace
}  // namespace kestrovia
