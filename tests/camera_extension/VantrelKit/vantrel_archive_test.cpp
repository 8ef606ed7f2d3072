/*
 * Checks the text reports and the zip archive that a log center produces. The report functions are
 * called directly with hand-made input, and once with two real child processes. The archive tests
 * share a fixture that makes a private home folder, collects errors from the unified log and
 * starts a center that has already logged one line. They call makeArchive with the normal zip
 * program or a substitute script, then judge it by the returned path, the names inside the zip,
 * what stays in the log folder and the collected errors.
 */
#include "camera_extension/VantrelKit/vantrel_archive.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "camera_extension/VantrelKit/vantrel_center.h"

namespace {

namespace fs = std::filesystem;
using kestrovia::vantrelkit::lastCharacters;
using kestrovia::vantrelkit::processReport;
using kestrovia::vantrelkit::systemReport;
using kestrovia::vantrelkit::VantrelCenter;

TEST(ShortLog, CountsUserPerceivedCharacters) {
  EXPECT_EQ(lastCharacters("short log\n", 12000), "short log\n");
  EXPECT_EQ(lastCharacters("", 5), "");
  std::string accented;
  // The letter takes two bytes in UTF-8, so the last 12000 characters are 24000 bytes; a limit
  // counted in bytes would keep only half of them.
  for (int i = 0; i < 13000; ++i) accented += "\u00e9";
  const std::string tail = lastCharacters("head" + accented, 12000);
  EXPECT_EQ(tail.size(), 24000u);
  // A letter with a combining accent is one character.
  EXPECT_EQ(lastCharacters("abe\u0301", 1), "e\u0301");
  // b, e and the accent are three code points but two characters, so the cut must not separate the
  // accent from its letter.
  EXPECT_EQ(lastCharacters("abe\u0301", 2), "be\u0301");
}

TEST(DiagnosticReports, SystemAndProcessTexts) {
  standin::ProcessInfo info;
  info.operatingSystemVersionString = "Version 14.1 (Build 23B74)";
  info.hostName = "clinic-mac";
  // One byte short of 16385 MB: 17179869184 is 16384 * 1048576, so the expected 16384 MB shows
  // that the division rounds down.
  info.physicalMemory = 17179869184ull + 1048575;
  info.processorCount = 10;
  info.activeProcessorCount = 8;
  EXPECT_EQ(systemReport(info, "arm64"),
            "macOS: Version 14.1 (Build 23B74)\nHost: clinic-mac\nMemory: 16384 MB\nCPUs: 10\n"
            "Active: 8\nArch: arm64\n");
  // An entry without a name or without an identifier is left out; the remaining two keep their
  // order.
  const std::vector<standin::RunningApplication> apps{
      {"Finder", "com.example.finder", 101},
      {"NoId", std::nullopt, 102},
      {std::nullopt, "com.example.noname", 103},
      {"Kestrovia", "com.kestrovia.app", 104},
  };
  EXPECT_EQ(processReport(apps),
            "Running Apps:\nFinder \u2014 com.example.finder (pid 101)\n"
            "Kestrovia \u2014 com.kestrovia.app (pid 104)\n");
}

TEST(DiagnosticReports, RunningApplicationsWithAnIdentifierAreListed) {
  const fs::path folder = fs::temp_directory_path() / ("kv_app_" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  // The copy gives one process an Info.json beside its executable. The same program started from
  // /bin is the counterexample that must not be listed.
  fs::copy_file("/bin/sleep", folder / "sleeper");
  std::ofstream(folder / "Info.json")
      << R"({"CFBundleIdentifier": "com.example.sleeper", "CFBundleName": "Sleeper"})";
  auto start = [](const std::string& program) {
    const pid_t pid = ::fork();
    // The child must never return into the test, so a failed exec ends it with _exit.
    if (pid == 0) {
      ::execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  };
  const pid_t app = start((folder / "sleeper").string());
  const pid_t plain = start("/bin/sleep");
  // Wait until both have replaced the forked test program.
  auto exe_of = [](pid_t pid) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  };
  // Until exec has happened, the exe link still names the test program. The loop gives up after
  // 3000 * 10 ms, about 30 s, and leaves it to the expectations below to fail; an unreadable link
  // yields an empty path and counts as not ready.
  for (int i = 0; i < 3000 && (exe_of(app).filename() != "sleeper" ||
                               exe_of(plain).filename() != "sleep");
       ++i) {
    ::usleep(10000);
  }
  const std::string report = processReport(standin::runningApplications());
  EXPECT_NE(report.find("Sleeper \u2014 com.example.sleeper (pid " + std::to_string(app) + ")\n"),
            std::string::npos)
      << report;
  EXPECT_EQ(report.find("(pid " + std::to_string(plain) + ")"), std::string::npos) << report;
  ::kill(app, SIGKILL);
  ::kill(plain, SIGKILL);
  ::waitpid(app, nullptr, 0);
  ::waitpid(plain, nullptr, 0);
  fs::remove_all(folder);
}

// Owns the center and what it writes to. The center is held by pointer so that TearDown can end it
// before the sink and the folder go away.
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() /
            ("kv_archive_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    // Installed before the center exists, so that errors from its start-up are caught too.
    // Warnings are mirrored with the error type as well and would land in the same list.
    standin::UnifiedLog::setSink(
        [this](const std::string&, const std::string&, standin::OSLogType type,
               const std::string& message) {
          std::lock_guard lock(mutex_);
          if (type == standin::OSLogType::error) errors_.push_back(message);
        });
    center_ = std::make_unique<VantrelCenter>(
        VantrelCenter::Environment{home_, nullptr, [] { return std::chrono::system_clock::now(); },
                                   &console_});
    // The first wait lets start-up finish and the second lets the line be written, so a test
    // begins with a settled log folder.
    center_->waitUntilIdle();
    center_->info("a line for the report");
    center_->waitUntilIdle();
  }
  void TearDown() override {
    // The center goes first, because it may still log into the sink, which uses this fixture, or
    // write below home_.
    center_.reset();
    standin::UnifiedLog::setSink({});
    fs::remove_all(home_);
  }
  // Returns a copy made under the lock, so a test can inspect it while the sink goes on adding.
  std::vector<std::string> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  std::vector<std::string> archived_names(const fs::path& archive) {
    // Sorting makes the result independent of the order in which zip stored the entries. If the
    // archive cannot be read, the list comes back empty and the comparison fails.
    const std::string command = "/usr/bin/python3 -c \"import sys, zipfile; "
                                "print('\\n'.join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))\" " +
                                archive.string();
    std::vector<std::string> names;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string name(line);
        if (!name.empty() && name.back() == '\n') name.pop_back();
        names.push_back(name);
      }
      ::pclose(pipe);
    }
    return names;
  }

  fs::path home_;
  std::ostringstream console_;
  std::mutex mutex_;
  std::vector<std::string> errors_;
  std::unique_ptr<VantrelCenter> center_;
};

TEST_F(ArchiveTest, BuildsTheReportAndReplacesItOnTheNextCall) {
  // In the second round the first zip and short_log.txt already lie in the log folder; the archive
  // must still hold exactly these four names.
  for (int round = 0; round < 2; ++round) {
    const auto archive = center_->makeArchive();
    ASSERT_TRUE(archive.has_value()) << (errors().empty() ? "" : errors().back());
    EXPECT_EQ(*archive, center_->logDirectory() / "vantrel_report.zip");
    EXPECT_EQ(archived_names(*archive),
              (std::vector<std::string>{"VantrelKit.log", "processes.txt", "short_log.txt",
                                        "system.txt"}));
    EXPECT_FALSE(fs::exists(center_->logDirectory() / "report_temp"));
    EXPECT_TRUE(fs::exists(center_->logDirectory() / "short_log.txt"));
  }
  EXPECT_TRUE(errors().empty());
}

TEST_F(ArchiveTest, ZipFailuresAreReportedAndGiveNone) {
  EXPECT_FALSE(center_->makeArchive(home_ / "no" / "zip").has_value());
  const fs::path failing = home_ / "failing_zip";
  // The script only fails with a chosen code, which must reappear in the logged message.
  std::ofstream(failing) << "#!/bin/sh\nexit 12\n";
  fs::permissions(failing, fs::perms::owner_all);
  EXPECT_FALSE(center_->makeArchive(failing).has_value());
  const auto logged = errors();
  // One entry per failed call, in call order.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0], "VantrelCenter.makeArchive() failed: ZIP utility not found at path: " +
                           (home_ / "no" / "zip").string());
  EXPECT_EQ(logged[1], "VantrelCenter.makeArchive() failed: ZIP process failed with exit code 12");
  // A later successful call clears what the failed one left behind.
  EXPECT_TRUE(fs::exists(center_->logDirectory() / "report_temp"));
  ASSERT_TRUE(center_->makeArchive().has_value());
  EXPECT_FALSE(fs::exists(center_->logDirectory() / "report_temp"));
}

TEST_F(ArchiveTest, ZipInheritsNoDescriptorButTheStandardStreams) {
  // Opened without close-on-exec, as a library might hold a socket.
  const int held = ::open("/dev/null", O_RDONLY);
  // A number of 2 or below would be a standard stream, which zip is meant to have.
  ASSERT_GT(held, STDERR_FILENO);
  const fs::path zip = home_ / "descriptor_checking_zip";
  // The shell looks for the held number among its own descriptors, $$ being its process id. Exit
  // code 13 would make makeArchive give none; otherwise the real zip takes over with the same
  // arguments.
  std::ofstream(zip) << "#!/bin/sh\n[ -e /proc/$$/fd/" << held << " ] && exit 13\nexec /usr/bin/zip \"$@\"\n";
  fs::permissions(zip, fs::perms::owner_all);
  const auto archive = center_->makeArchive(zip);
  ::close(held);
  ASSERT_TRUE(archive.has_value()) << (errors().empty() ? "" : errors().back());
  EXPECT_EQ(archived_names(*archive).size(), 4u);
}

}  // namespace
