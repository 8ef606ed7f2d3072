#include "camera_extension/rate_limited_log.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

using kestrovia::camera_extension::RateLimitedLog;
using kestrovia::vantrelkit::VantrelLevel;
using namespace std::chrono_literals;

struct Written {
  VantrelLevel level;
  std::string line;
};

TEST(RateLimitedLog, OneLinePerKindPerWindowWithTheCountHeldBack) {
  std::vector<Written> written;
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  {
    RateLimitedLog log([&](VantrelLevel level, std::string line) {
      written.push_back({level, std::move(line)});
    }, [&] { return now; });

    // Each step: time advanced, what happens, the lines written so far.
    struct Step {
      std::chrono::milliseconds advance;
      const char* kind;  // null: flushDue
      const char* line;
      std::size_t written_after;
    };
    const std::array<Step, 10> steps{{
        {0ms, "refused", "r1", 1},       // first of its kind: written
        {1000ms, "refused", "r2", 1},    // held back
        {1000ms, "refused", "r3", 1},    // held back
        {0ms, "closed", "c1", 2},        // another kind has its own window
        {7000ms, nullptr, nullptr, 2},   // 9 s after r1: nothing is due
        {999ms, nullptr, nullptr, 2},
        {1ms, nullptr, nullptr, 3},      // 10 s: the newest held-back line, with the count
        {1000ms, "refused", "r4", 3},    // the flushed line started a new window
        {9000ms, "refused", "r5", 4},    // 10 s after the flush: written, counting r4
        {0ms, "refused", "r6", 4},       // held back until the end
    }};
    for (const auto& step : steps) {
      now += step.advance;
      if (step.kind != nullptr) {
        log.write(step.kind, VantrelLevel::warning, step.line);
      } else {
        log.flushDue();
      }
      ASSERT_EQ(written.size(), step.written_after) << (step.line ? step.line : "flush");
    }
  }  // destruction writes what is held back
  const std::vector<std::string> expected{"r1", "c1", "r3 (1 similar line suppressed)",
                                          "r5 (1 similar line suppressed)", "r6"};
  ASSERT_EQ(written.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(written[i].line, expected[i]);
  EXPECT_EQ(written[0].level, VantrelLevel::warning);
}

TEST(RateLimitedLog, CountsAFloodAndWritesNothingWithoutASink) {
  std::vector<std::string> written;
  {
    RateLimitedLog log([&](VantrelLevel, std::string line) { written.push_back(line); });
    for (int i = 0; i < 1000; ++i) log.write("short", VantrelLevel::warning, "short message");
  }
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1], "short message (998 similar lines suppressed)");

  RateLimitedLog silent({});
  EXPECT_NO_THROW(silent.write("short", VantrelLevel::warning, "nothing"));
}

}  // namespace
