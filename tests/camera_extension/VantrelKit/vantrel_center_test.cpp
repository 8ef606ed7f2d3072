/*
 * Checks a logging center from the call to its outputs: level texts, time stamps, the log file,
 * the copy in the unified log, the fallback to standard error and the rotation of an oversized
 * file. The fixture supplies a fresh home folder, string streams for console and error output, and
 * a sink that collects the unified log under a lock. Tests build a center from these, log through
 * it, and call waitUntilIdle or flush before reading files or streams, since lines are not written
 * by the time a log call returns. With a real clock in use, most contents are compared after
 * masked has replaced the stamps.
 */
#include "camera_extension/VantrelKit/vantrel_center.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kestrovia::vantrelkit::levelFromText;
using kestrovia::vantrelkit::text;
using kestrovia::vantrelkit::unifiedLogType;
using kestrovia::vantrelkit::VantrelCenter;
using kestrovia::vantrelkit::VantrelLevel;
using standin::OSLogType;

// Replaces every time stamp "yyyy-MM-dd HH:mm:ss.SSSSSS" (or, with `rotated`, the file-name form
// "yyyy-MM-dd_HH-mm-ss") by "<T>".
std::string masked(const std::string& text, bool rotated = false) {
  // In the shape, d stands for any digit and other characters stand for themselves. The full form
  // is 26 characters long, the file-name form 19.
  const std::string shape = rotated ? "dddd-dd-dd_dd-dd-dd" : "dddd-dd-dd dd:dd:dd.dddddd";
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    // A stamp cut off by the end of the text cannot match, and this check also keeps the inner
    // loop from reading past the end.
    bool match = i + shape.size() <= text.size();
    for (std::size_t k = 0; match && k < shape.size(); ++k) {
      const char c = text[i + k];
      // isdigit is undefined for negative values, which a plain char can have for bytes outside
      // ASCII.
      match = shape[k] == 'd' ? std::isdigit(static_cast<unsigned char>(c)) != 0 : c == shape[k];
    }
    if (match) {
      out += "<T>";
      i += shape.size();
    } else {
      // Without a match only one character is copied, so a stamp that starts at the next position
      // is still found.
      out += text[i++];
    }
  }
  return out;
}

std::string read_file(const fs::path& file) {
  // A file that cannot be opened reads as an empty string, so a missing log shows up as a content
  // mismatch.
  std::ifstream in(file, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// A fresh home folder per test, and the unified log captured.
class VantrelCenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() /
            ("kv_vantrel_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    // The subsystem and category are checked here, so the check covers whatever the fixture's
    // tests send to the unified log.
    standin::UnifiedLog::setSink([this](const std::string& subsystem, const std::string& category,
                                        OSLogType type, const std::string& message) {
      std::lock_guard lock(mutex_);
      EXPECT_EQ(subsystem, "com.vantrelkit");
      EXPECT_EQ(category, "core");
      unified_.emplace_back(type, message);
    });
  }
  void TearDown() override {
    // The centers are local to the test bodies and have ended by now, so nothing still logs into
    // the fixture.
    standin::UnifiedLog::setSink({});
    fs::remove_all(home_);
  }

  // The bundle and both streams are handed over by pointer. Tests create the bundle before the
  // center, so it outlives it; with a null bundle they expect the folder name VantrelKit.
  VantrelCenter::Environment environment(const standin::Bundle* bundle) {
    return {home_, bundle, [] { return std::chrono::system_clock::now(); }, &console_, &errors_};
  }

  std::vector<std::pair<OSLogType, std::string>> unified() {
    std::lock_guard lock(mutex_);
    return unified_;
  }
  // Lets one test run several cases without entries from the case before.
  void clear_unified() {
    std::lock_guard lock(mutex_);
    unified_.clear();
  }

  fs::path home_;
  std::ostringstream console_;
  std::ostringstream errors_;
  std::mutex mutex_;
  std::vector<std::pair<OSLogType, std::string>> unified_;
};

TEST(VantrelLevels, TextsAndUnifiedLogTypes) {
  struct Case {
    VantrelLevel level;
    const char* text;
    OSLogType type;
  };
  // The levels map to fewer types: trace and debug share one, and so do warning and error. A level
  // can therefore be recovered from its text but not from its type.
  const std::array<Case, 7> cases{{
      {VantrelLevel::trace, "TRACE", OSLogType::debug},
      {VantrelLevel::info, "INFO", OSLogType::info},
      {VantrelLevel::notice, "NOTICE", OSLogType::default_},
      {VantrelLevel::warning, "WARN", OSLogType::error},
      {VantrelLevel::error, "ERROR", OSLogType::error},
      {VantrelLevel::critical, "CRITICAL", OSLogType::fault},
      {VantrelLevel::debug, "DEBUG", OSLogType::debug},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text(c.level), c.text);
    EXPECT_EQ(levelFromText(c.text), c.level);
    EXPECT_EQ(unifiedLogType(c.level), c.type);
  }
  // Parsing is exact: no change of case, no trimming, and the long form WARNING is refused because
  // the level's text is WARN.
  for (const char* other : {"WARNING", "warn", "Info", "", "ERROR "}) {
    EXPECT_FALSE(levelFromText(other).has_value()) << other;
  }
}

TEST(VantrelTimestamp, SixFractionalDigitsInLocalTime) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  std::tm parts{};
  // tm_year counts from 1900 and tm_mon from 0, so month 2 is March.
  parts.tm_year = 2025 - 1900;
  parts.tm_mon = 2;
  parts.tm_mday = 4;
  parts.tm_hour = 10;
  parts.tm_min = 11;
  parts.tm_sec = 12;
  // timegm reads the parts as UTC, which agrees with the time zone set above; with another zone
  // the expected hour would differ.
  const auto instant = std::chrono::system_clock::from_time_t(::timegm(&parts)) +
                       std::chrono::microseconds(345678);
  EXPECT_EQ(VantrelCenter::timestamp(instant), "2025-03-04 10:11:12.345678");
  // 345678 - 345677 leaves one microsecond, which must be padded to six digits.
  EXPECT_EQ(VantrelCenter::timestamp(instant - std::chrono::microseconds(345677)),
            "2025-03-04 10:11:12.000001");
}

TEST_F(VantrelCenterTest, LinesGoToTheFileAndTheUnifiedLogInCallOrder) {
  const standin::Bundle bundle(std::map<std::string, std::string>{{"CFBundleName", "Test Camera"}});
  VantrelCenter center(environment(&bundle));
  EXPECT_EQ(center.logDirectory(), home_ / "Library" / "Logs" / "Test Camera");
  // Start-up is finished before the first line is logged, so the order seen below is that of the
  // calls alone.
  center.waitUntilIdle();
  center.info("first");
  // The line feed inside the message is written as it is, so this entry covers two lines of the
  // file.
  center.warning("two\nlines");
  center.critical("last");
  center.debug("quiet");
  // After flush returns, the lines must be in the file, as it is read right away.
  center.flush();

  const std::string content = read_file(center.logDirectory() / "VantrelKit.log");
  EXPECT_EQ(masked(content),
            "<T> [INFO] first\n<T> [WARN] two\nlines\n<T> [CRITICAL] last\n<T> [DEBUG] quiet\n");
  EXPECT_EQ(console_.str(), "");
  EXPECT_EQ(errors_.str(), "");

  const auto mirrored = unified();
  ASSERT_EQ(mirrored.size(), 4u);
  const std::array<OSLogType, 4> types{OSLogType::info, OSLogType::error, OSLogType::fault,
                                       OSLogType::debug};
  std::string joined;
  for (std::size_t i = 0; i < mirrored.size(); ++i) {
    EXPECT_EQ(mirrored[i].first, types[i]);
    // Joining the mirrored messages and comparing them with the file proves the same text, stamps
    // included, and the same order in both places.
    joined += mirrored[i].second;
  }
  EXPECT_EQ(joined, content);  // the whole line, final line feed included
}

TEST_F(VantrelCenterTest, AppNameFallsBackWithoutAStringBundleName) {
  // Three ways to lack a usable name: an empty bundle, a name that is present but kept apart from
  // the string values, and a bundle with only another key.
  const std::array<standin::Bundle, 3> bundles{
      standin::Bundle(), standin::Bundle({}, {{"CFBundleName", "42"}}),
      standin::Bundle(std::map<std::string, std::string>{{"CFBundleVersion", "3"}})};
  for (const auto& bundle : bundles) {
    VantrelCenter center(environment(&bundle));
    EXPECT_EQ(center.appName(), "VantrelKit");
    center.info("x");
    center.waitUntilIdle();
    EXPECT_TRUE(fs::exists(home_ / "Library" / "Logs" / "VantrelKit" / "VantrelKit.log"));
  }
}

TEST_F(VantrelCenterTest, UnwritableFileSendsLinesToStandardErrorSayingWhyOnce) {
  const fs::path folder = home_ / "Library" / "Logs" / "VantrelKit";
  const fs::path file = folder / "VantrelKit.log";
  // arrange puts the obstacle into an emptied home folder, and reason is the system's text for the
  // expected error. prepareFails tells whether the failure already appears while storage is
  // prepared or only when a line is written.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string reason;
    bool prepareFails;
  };
  const std::vector<Case> cases{
      // The log folder's parent is a plain file, so the folder cannot be made.
      {"folder cannot be made", [&] { std::ofstream(home_ / "Library") << "not a folder"; },
       std::generic_category().message(ENOTDIR), true},
      {"log file is a folder", [&] { fs::create_directories(file); },
       std::generic_category().message(EISDIR), true},
      // The folder is there but takes no new file, for root too (/proc): the log file stays
      // missing.
      {"folder takes no new file",
       [&] {
         fs::create_directories(folder.parent_path());
         fs::create_directory_symlink("/proc", folder);
       },
       std::generic_category().message(ENOENT), true},
      // Opens, but every write fails as on a full disk.
      {"full disk",
       [&] {
         fs::create_directories(folder);
         fs::create_symlink("/dev/full", file);
       },
       std::generic_category().message(ENOSPC), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a symbolic link itself and does not follow it, so the links to /proc and
    // /dev/full made by earlier cases are removed without touching their targets.
    fs::remove_all(home_);
    fs::create_directories(home_);
    // The streams and the collected entries belong to the fixture and outlast a case, so they are
    // emptied by hand.
    console_.str("");
    errors_.str("");
    clear_unified();
    c.arrange();
    {
      // The inner scope ends the center before the checks, so nothing can write to the error
      // stream while it is read.
      VantrelCenter center(environment(nullptr));
      center.waitUntilIdle();
      center.error("first");
      center.warning("second");
      center.flush();
    }
    // The reason comes once, ahead of both lines. A line brings its own line feed and gets another
    // one on this path, hence the blank lines.
    EXPECT_EQ(masked(errors_.str()), "[VantrelKit] Cannot write the log file " + file.string() +
                                         ": " + c.reason +
                                         "; writing to standard error instead\n"
                                         "[VantrelKit] <T> [ERROR] first\n\n"
                                         "[VantrelKit] <T> [WARN] second\n\n");
    EXPECT_EQ(console_.str(), "");
    const auto mirrored = unified();
    ASSERT_FALSE(mirrored.empty());
    EXPECT_EQ(mirrored.front().first, OSLogType::error);
    // rfind from position 0 tests for a prefix. On the full disk the file opens, so the first
    // entry is an error of another wording.
    EXPECT_EQ(mirrored.front().second.rfind("VantrelCenter.prepareStorage() failed: ", 0) == 0,
              c.prepareFails)
        << mirrored.front().second;
  }
}

TEST_F(VantrelCenterTest, ALineCanCarryTheTimeItHappened) {
  VantrelCenter center(environment(nullptr));
  center.waitUntilIdle();
  // Thirty hours back cannot be mistaken for the present, so the stamp must come from the argument
  // and not from the clock.
  const auto happened = std::chrono::system_clock::now() - std::chrono::hours(30);
  center.log(VantrelLevel::notice, "late", happened);
  center.info("now");
  center.flush();
  const std::string content = read_file(center.logDirectory() / "VantrelKit.log");
  // The older line stands first because it was logged first; the file follows call order, not the
  // stamps.
  EXPECT_EQ(content.rfind(VantrelCenter::timestamp(happened) + " [NOTICE] late\n", 0), 0u)
      << content;
  EXPECT_EQ(masked(content), "<T> [NOTICE] late\n<T> [INFO] now\n");
}

std::vector<fs::path> rotated_files(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    // The underscore sets rotated files apart from the current VantrelKit.log, which does not
    // match.
    if (name.rfind("VantrelKit_", 0) == 0) found.push_back(entry.path());
  }
  return found;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // The search resumes one character after a match, so overlapping matches count: "aa" occurs
  // twice in "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(VantrelCenterTest, OversizedFileIsRotatedOnceAndNothingIsLost) {
  const fs::path folder = home_ / "Library" / "Logs" / "VantrelKit";
  fs::create_directories(folder);
  const fs::path current = folder / "VantrelKit.log";
  // Exactly as long as the limit allows; a single further byte makes the file oversized.
  std::ofstream(current, std::ios::binary) << std::string(VantrelCenter::ROTATION_LIMIT, 'x');

  VantrelCenter center(environment(nullptr));
  center.waitUntilIdle();
  // Exactly at the limit: no rotation, and the line lands in the file.
  center.info("at limit");
  center.waitUntilIdle();
  EXPECT_TRUE(rotated_files(folder).empty());
  EXPECT_EQ(count(read_file(current), "[INFO] at limit\n"), 1u);

  // Now above the limit: a burst of lines triggers one rotation, and every line is kept.
  for (int i = 0; i < 20; ++i) center.info("burst " + std::to_string(i));
  center.waitUntilIdle();
  const auto rotated = rotated_files(folder);
  // Many of the burst lines may be queued while the file is still oversized, yet they must not
  // start rotations of their own.
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_EQ(masked(rotated.front().filename().string(), true), "VantrelKit_<T>.log");
  const std::string old_content = read_file(rotated.front());
  EXPECT_EQ(old_content.rfind(std::string(VantrelCenter::ROTATION_LIMIT, 'x'), 0), 0u);
  EXPECT_EQ(count(old_content, "[INFO] burst 0\n"), 1u);  // the line that found it oversized

  center.info("after");
  center.waitUntilIdle();
  const std::string new_content = read_file(current);
  // A small size shows that the new file began empty and did not take over the old filling.
  EXPECT_LT(new_content.size(), 10000u);
  EXPECT_EQ(count(new_content, "[INFO] after\n"), 1u);
  for (int i = 0; i < 20; ++i) {
    const std::string line = "[INFO] burst " + std::to_string(i) + "\n";
    // Which file a burst line reaches depends on timing, so only the sum is fixed: 0 would mean a
    // lost line, 2 a doubled one. The line feed in the search text keeps burst 1 from matching
    // burst 10.
    EXPECT_EQ(count(old_content, line) + count(new_content, line), 1u) << i;
  }
  EXPECT_EQ(console_.str(), "");
}

std::size_t address_space_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The label is 7 characters long; stoul skips the blanks after it and stops at the unit. The
    // value is in KiB.
    if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7));
  }
  return 0;
}

// Every rotation starts a preparer thread; a long-running extension must not keep them all.
TEST_F(VantrelCenterTest, RepeatedRotationsKeepNoThreadPerRotation) {
  const fs::path folder = home_ / "Library" / "Logs" / "VantrelKit";
  VantrelCenter center(environment(nullptr));
  center.waitUntilIdle();
  const fs::path current = folder / "VantrelKit.log";
  // Taken after the first preparation, so its cost belongs to the baseline and only the rotations
  // are measured.
  const std::size_t before = address_space_kib();
  constexpr int kRotations = 40;
  for (int round = 0; round < kRotations; ++round) {
    // One byte above the limit is the smallest size that rotates. resize_file throws if the file
    // is missing, so a round has to end with a new log file in place.
    fs::resize_file(current, VantrelCenter::ROTATION_LIMIT + 1);
    center.info("round " + std::to_string(round));
    center.waitUntilIdle();
    // Sent once the rotation has settled, so this line goes to the new file.
    center.info("settled");
    center.waitUntilIdle();
  }
  // The stamp in the file name has whole seconds only, so rotations within one second still need
  // different names for all 40 files to be found.
  EXPECT_EQ(rotated_files(folder).size(), static_cast<std::size_t>(kRotations));
  // A finished thread that is never joined keeps its 8 MiB stack mapped (kept for all: 320 MiB);
  // a reclaimed one leaves at most a stack and a malloc arena of 64 MiB or two.
  EXPECT_LT(address_space_kib() - before, 160u * 1024) << "KiB of address space kept";
}

}  // namespace
