/*
 * Checks telemetry from the formatting of single values to the printed line and the passage of
 * records through a queue. A publisher turns a component name and an ordered list of named values
 * into a record, and the reader gets the same kinds and order back. Formatting depends on the kind
 * of each value, so the kind has to survive the queue. Printed lines use local time, which is why
 * the fixture fixes the time zone before each test.
 */
#include "kestrovia/processes/telemetry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <limits>

namespace {

using kestrovia::TelemetryQueue;
using kestrovia::TelemetryRecord;
using kestrovia::TelemetryStats;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

class Telemetry : public testing::Test {
 protected:
  void SetUp() override {
    // Set again before every test because one of them moves the zone, and tzset() is needed for
    // the C library to take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // 2025-03-04 09:05:07 UTC plus micros.
  static std::chrono::system_clock::time_point at(long long micros) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1741079107)) + std::chrono::microseconds(micros);
  }
  // Returns exactly what one emit call writes to standard output, including the line end. An empty
  // result therefore means that nothing was printed, not even a blank line.
  static std::string emitted(const std::string& component, const TelemetryStats& stats, long long micros,
                             const Constants& constants = Constants::get()) {
    testing::internal::CaptureStdout();
    kestrovia::emit_runtime_telemetry(component, stats, at(micros), constants);
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(Telemetry, StatsFormatsEveryKindOfValue) {
  // Reals get two decimals: 0.125 is an exact tie and goes to the even 0.12, 14.995 is stored
  // slightly below its written value and gives 14.99, and -0.001 keeps its sign as -0.00. The kind
  // decides the form, so 2.0 prints as 2.00 but 2 as 2. Inside a nested list reals are not cut to
  // two decimals, so 8.0 stays 8.0.
  const std::vector<std::pair<TelemetryStats, std::string>> cases = {
      {{{"a", 0.125}, {"b", 14.995}, {"c", -0.001}}, "a=0.12 b=14.99 c=-0.00"},
      {{{"capture_fps", 14.996}, {"pipeline_q", 2}, {"direct_q", std::nullopt}},
       "capture_fps=15.00 pipeline_q=2 direct_q=n/a"},
      {{{"rsa_base", kNaN}}, "rsa_base=nan"},
      {{{"hi", kInf}, {"lo", -kInf}}, "hi=inf lo=-inf"},
      {{{"whole", 2.0}, {"count", 2}, {"big", 12345678901LL}}, "whole=2.00 count=2 big=12345678901"},
      {{{"ok", true}, {"bad", false}}, "ok=True bad=False"},
      {{{"state", "warmup"}, {"cause", ""}}, "state=warmup cause="},
      {{{"maybe", std::optional<int>()}, {"some", std::optional<double>(1.5)}}, "maybe=n/a some=1.50"},
      {{{"condition", "dark_scene"}, {"severity", "info"}, {"detail", TelemetryStats{{"warmup_gain", 8.0}}}},
       "condition=dark_scene severity=info detail={'warmup_gain': 8.0}"},
      {{}, ""},
  };
  for (const auto& [stats, expected] : cases) {
    EXPECT_EQ(kestrovia::format_runtime_telemetry_stats(stats), expected);
  }
}

TEST_F(Telemetry, LineFormAndTimeStamp) {
  EXPECT_EQ(emitted("Process0", {{"capture_fps", 14.996}, {"pipeline_q", 2}, {"direct_q", std::nullopt}}, 123987),
            "2025-03-04 09:05:07.123 | Process0 | capture_fps=15.00 pipeline_q=2 direct_q=n/a\n");
  EXPECT_EQ(emitted("Telemetry", {{"summary", "Parent direct_q=n/a p0_q=0"}}, 123987),
            "2025-03-04 09:05:07.123 | Telemetry | Parent direct_q=n/a p0_q=0\n");
  // Milliseconds are cut, never carried into the seconds.
  EXPECT_EQ(emitted("Process0", {}, 999999), "2025-03-04 09:05:07.999 | Process0 | \n");
  EXPECT_EQ(emitted("Process0", {}, 0), "2025-03-04 09:05:07.000 | Process0 | \n");
  // "summary" is the payload only as the lone entry with a text.
  EXPECT_EQ(emitted("Telemetry", {{"summary", 3.5}}, 0), "2025-03-04 09:05:07.000 | Telemetry | summary=3.50\n");
  EXPECT_EQ(emitted("Telemetry", {{"summary", "x"}, {"n", 1}}, 0),
            "2025-03-04 09:05:07.000 | Telemetry | summary=x n=1\n");
  setenv("TZ", "UTC-2", 1);  // two hours east
  tzset();
  // The 5000 microseconds become .005, so the milliseconds are padded to three digits, and 09
  // hours UTC become 11.
  EXPECT_EQ(kestrovia::telemetry_time_stamp(at(5000)), "2025-03-04 11:05:07.005");
}

TEST_F(Telemetry, SwitchedOffNothingIsPublishedOrPrinted) {
  Constants off;
  off.ENABLE_RUNTIME_TELEMETRY = false;
  TelemetryQueue queue(100);
  kestrovia::publish_runtime_telemetry(queue, "ProcessA", {{"fps", 15.0}}, off);
  // The short wait gives a record that was published after all time to arrive before the queue is
  // taken to be empty.
  EXPECT_THROW(queue.get(true, 0.05), interprocess::Empty);
  EXPECT_EQ(emitted("ProcessA", {{"fps", 15.0}}, 0, off), "");
  kestrovia::publish_runtime_telemetry(TelemetryQueue(), "ProcessA", {{"fps", 15.0}});  // none: nothing, no failure
}

TEST_F(Telemetry, PublishNeverWaitsAndDropsWhenFull) {
  setenv("KESTROVIA_STANDIN_SYSTEM", "Windows", 1);
  TelemetryQueue queue(100);
  // The values run from 0 to 100, one more than the queue holds. The loop would hang at the last
  // one if publishing waited for room.
  for (int i = 0; i < 101; ++i) kestrovia::publish_runtime_telemetry(queue, "ProcessB", {{"n", i}});
  EXPECT_EQ(queue.qsize(), 100);
  unsetenv("KESTROVIA_STANDIN_SYSTEM");
  for (int i = 0; i < 100; ++i) {
    const TelemetryRecord record = queue.get(true, 60.0);
    ASSERT_EQ(record.component, "ProcessB");
    ASSERT_EQ(record.stats.size(), 1u);
    // The int given to the publisher is held as long long, and std::get throws if any other kind
    // comes back. The values 0 to 99 in order show that the newest record is the one dropped, not
    // the oldest.
    EXPECT_EQ(std::get<long long>(record.stats[0].second.value), i);
  }
  EXPECT_THROW(queue.get_nowait(), interprocess::Empty) << "the 101st record was not dropped";
}

TEST_F(Telemetry, RecordKeepsKindsAndOrderThroughTheQueue) {
  TelemetryQueue queue(100);
  kestrovia::publish_runtime_telemetry(
      queue, "CaptureHealth",
      {{"condition", "too_bright"}, {"severity", "info"}, {"detail", TelemetryStats{{"face_red", 201.5}, {"red_high", 190}}},
       {"none", std::nullopt}, {"flag", true}, {"nan", kNaN}});
  const TelemetryRecord record = queue.get(true, 60.0);
  EXPECT_EQ(record.component, "CaptureHealth");
  EXPECT_EQ(kestrovia::format_runtime_telemetry_stats(record.stats),
            "condition=too_bright severity=info detail={'face_red': 201.5, 'red_high': 190} none=n/a flag=True nan=nan");
}

}  // namespace
