/*
 * Replays timed calls against a RateLimitedLog and compares what reaches its sink, including the
 * lines written when the log ends. Time comes from a variable that the test moves forward, so
 * windows of 10 seconds pass without waiting. Each expected entry holds both the time a line
 * happened and the time it was written, which shows late lines keeping their own time. The last
 * test runs on the log's default clock and also tries a log without a sink.
 */
#include "camera_extension/rate_limited_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using kestrovia::camera_extension::RateLimitedLog;
using kestrovia::vantrelkit::VantrelLevel;
using namespace std::chrono_literals;

// What reached the sink: the time the line happened and the time it was written, in ms.
struct Written {
  // The two times differ for a line that was held back: {3000, 10000} happened at 3 s and was
  // written at 10 s.
  long long happened_ms;
  long long written_ms;
  std::string line;
  bool operator==(const Written&) const = default;
};

// GoogleTest prints through this operator, so a mismatch shows the times and text of each entry
// instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Written& w) {
  return out << "{" << w.happened_ms << ", " << w.written_ms << ", \"" << w.line << "\"}";
}

// A change that is written pushes out the older lines still held back, which are then only
// counted. An event pushes out no other kind and waits behind a held-back change. flushDue writes
// only lines whose window has passed, while flushAll does not wait for the windows.
enum class Op { change, event, flushDue, flushAll };

// The flush operations read neither kind nor line, so both stay null for them. Steps are listed in
// time order, since at_ms becomes the clock's value.
struct Step {
  long long at_ms;
  Op op;
  const char* kind = nullptr;
  const char* line = nullptr;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<Written> expected;  // including what the log writes when it ends
};

// A written line opens a window of 10000 ms for its kind, counted from the time of writing. Inside
// it only the newest line of that kind is kept, and the ones it replaces are counted.
TEST(RateLimitedLog, HeldBackLinesNeverFollowANewerChangeAndKeepTheirTime) {
  // The flood case traced: r1 is written at 0, r2 is held back, and r3 replaces it with a count of
  // 1. The flush at 9000 is too early; the one at 10000 writes r3 and opens a window up to 20000.
  // So r4 at 11000 is held back, and r5 at 20000 overtakes it and carries the count. r6 falls into
  // the window r5 has just opened and comes out when the log ends.
  const std::vector<Case> cases{
      {"a held-back failure never follows the newer connected line: it is counted with the "
       "next failure",
       {{0, Op::change, "failed", "failed 1"},
        {1000, Op::change, "failed", "failed 2"},
        {2000, Op::change, "connected", "connected"},
        {12000, Op::flushDue},
        {15000, Op::change, "failed", "failed 3"}},
       {{0, 0, "failed 1"},
        {2000, 2000, "connected"},
        {15000, 15000, "failed 3 (1 similar line suppressed)"}}},
      {"the newest change, held back, is written once its window has passed, with its own time",
       {{0, Op::change, "connected", "connected 1"},
        {1000, Op::change, "failed", "failed"},
        {3000, Op::change, "connected", "connected 2"},
        {9999, Op::flushDue},
        {10000, Op::flushDue}},
       {{0, 0, "connected 1"}, {1000, 1000, "failed"}, {3000, 10000, "connected 2"}}},
      {"a flood of one kind: one line per window, the rest counted",
       {{0, Op::change, "r", "r1"},
        {1000, Op::change, "r", "r2"},
        {2000, Op::change, "r", "r3"},
        {9000, Op::flushDue},
        {10000, Op::flushDue},
        {11000, Op::change, "r", "r4"},  // within the window r3 opened when written
        {20000, Op::change, "r", "r5"},
        {20000, Op::change, "r", "r6"}},
       {{0, 0, "r1"},
        {2000, 10000, "r3 (1 similar line suppressed)"},
        {20000, 20000, "r5 (1 similar line suppressed)"},
        {20000, 20000, "r6"}}},
      {"a held-back line written late opens its kind's window when it is written",
       {{0, Op::change, "r", "r1"},
        {1000, Op::change, "r", "r2"},
        {10000, Op::flushDue},
        {11000, Op::change, "r", "r3"},
        {19999, Op::flushDue},
        {20000, Op::flushDue},
        {25000, Op::event, "r", "r4"},
        {30000, Op::change, "r", "r5"}},
       {{0, 0, "r1"},
        {1000, 10000, "r2"},
        {11000, 20000, "r3"},
        {30000, 30000, "r5 (1 similar line suppressed)"}}},
      {"events hold back only their own kind, each in its own window",
       {{0, Op::change, "connected", "connected"},
        {0, Op::event, "short", "short 1"},
        {1000, Op::event, "short", "short 2"},
        {1000, Op::event, "stale", "stale 1"},
        {2000, Op::event, "stale", "stale 2"},
        {10000, Op::flushDue},
        {11000, Op::flushDue}},
       {{0, 0, "connected"},
        {0, 0, "short 1"},
        {1000, 1000, "stale 1"},
        {1000, 10000, "short 2"},
        {2000, 11000, "stale 2"}}},
      {"a change overtakes held-back events",
       {{0, Op::event, "short", "short 1"},
        {1000, Op::event, "short", "short 2"},
        {2000, Op::change, "closed", "closed"},
        {12000, Op::flushDue},
        {13000, Op::event, "short", "short 3"}},
       {{0, 0, "short 1"},
        {2000, 2000, "closed"},
        {13000, 13000, "short 3 (1 similar line suppressed)"}}},
      {"an event does not overtake a held-back change, and waits behind it",
       {{0, Op::event, "short", "short 1"},
        {3000, Op::change, "connected", "connected 1"},
        {5000, Op::change, "connected", "connected 2"},
        {6000, Op::event, "short", "short 2"},
        {10000, Op::flushDue},  // short 2 is due, but connected 2 happened first and is not
        {13000, Op::flushDue}},
       {{0, 0, "short 1"},
        {3000, 3000, "connected 1"},
        {5000, 13000, "connected 2"},
        {6000, 13000, "short 2"}}},
      {"flushAll writes what may still be written, in order, before a newer line",
       {{0, Op::change, "connecting", "connecting"},
        {0, Op::event, "short", "short 1"},
        {1000, Op::change, "connecting", "connecting again"},
        {2000, Op::event, "short", "short 2"},
        {3000, Op::flushAll},
        {3000, Op::change, "disconnected", "disconnected"}},
       {{0, 0, "connecting"},
        {0, 0, "short 1"},
        {1000, 3000, "connecting again"},
        {2000, 3000, "short 2"},
        {3000, 3000, "disconnected"}}},
      {"the end reports the counts that no later line of their kind carried",
       {{0, Op::change, "failed", "failed 1"},
        {0, Op::event, "short", "short 1"},
        {1000, Op::change, "failed", "failed 2"},
        {1500, Op::event, "short", "short 2"},
        {1600, Op::event, "short", "short 3"},
        {2000, Op::change, "connected", "connected"},
        {5000, Op::flushDue}},
       {{0, 0, "failed 1"},
        {0, 0, "short 1"},
        {2000, 2000, "connected"},
        {5000, 5000, "Suppressed 1 similar line, the newest: failed 2"},
        {5000, 5000, "Suppressed 2 similar lines, the newest: short 3"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting an hour after the clock's epoch keeps every time in the cases distinct from a
    // default-constructed time_point.
    const auto start = std::chrono::steady_clock::time_point{} + 1h;
    auto now = start;
    const auto ms = [&](std::chrono::steady_clock::time_point t) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count();
    };
    std::vector<Written> written;
    {
      // The log must end before written, now and start do, because its destructor still calls the
      // sink, which refers to them. The inner scope ensures this and also puts the final lines
      // into written before the comparison.
      RateLimitedLog log(
          [&](VantrelLevel level, std::string line, std::chrono::steady_clock::time_point at) {
            EXPECT_EQ(level, VantrelLevel::warning);
            // The first time is the one the log hands over, the second is the clock at the moment
            // of writing.
            written.push_back({ms(at), ms(now), std::move(line)});
          },
          [&] { return now; });
      for (const auto& step : c.steps) {
        // The clock moves before the call, so the log sees the step's own time. After the last
        // step it stands still, which is why the closing summaries of the last case carry 5000 and
        // not the times of the lines they count.
        now = start + std::chrono::milliseconds(step.at_ms);
        switch (step.op) {
          case Op::change: log.change(step.kind, VantrelLevel::warning, step.line); break;
          case Op::event: log.event(step.kind, VantrelLevel::warning, step.line); break;
          case Op::flushDue: log.flushDue(); break;
          case Op::flushAll: log.flushAll(); break;
        }
      }
    }  // the end writes what may still be written
    EXPECT_EQ(written, c.expected);
  }
}

TEST(RateLimitedLog, CountsAFloodAndWritesNothingWithoutASink) {
  std::vector<std::string> written;
  {
    RateLimitedLog log([&](VantrelLevel, std::string line, auto) { written.push_back(line); });
    // The first event is written at once. The other 999 are held back: the newest is kept and 998
    // are counted, and the pair comes out as one line when the log ends. This expects the loop to
    // finish within one window of the default clock.
    for (int i = 0; i < 1000; ++i) log.event("short", VantrelLevel::warning, "short message");
  }
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1], "short message (998 similar lines suppressed)");

  // There is nothing to call here. The first call takes the path of a line to be written at once,
  // the second that of a line held back by its window, and neither may throw.
  RateLimitedLog silent({});
  EXPECT_NO_THROW(silent.change("short", VantrelLevel::warning, "nothing"));
  EXPECT_NO_THROW(silent.event("short", VantrelLevel::warning, "nothing"));
}

}  // namespace
