// The auto-updater start over a scripted bridge, and the feed diagnostic against a local
// HTTPS server.
#include "kestrovia/platform/macos/sparkle/sparkle.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <sstream>

// Tests the updater start-up and the appcast download check without a real Sparkle framework. For
// the start-up, a Script tells a chain of fakes (runtime, class table, updater) where to fail and
// records what they were asked, while the console text, returned updater and quit count are
// compared per case. For the download, a Python HTTPS server runs as a child process with a fresh
// certificate, and the printed output is checked for good feeds and for failures. The server is
// started once and shared by the tests of its suite.
extern char** environ;

namespace kestrovia::sparkle {
namespace {

namespace objc = standin::objc;

// What the fake bridge was asked, and where it fails.
struct Script {
  // These four switches choose the failing step; their defaults describe a start that succeeds.
  bool resolves = true;
  bool load_fails = false;
  bool has_updater = true;
  bool setting_refused = false;
  // Shared by the three fakes, so it shows the order of calls across runtime, class table and
  // updater.
  std::vector<std::string> calls;
  int terminations = 0;
};

class FakeUpdater : public objc::SharedUpdater {
 public:
  explicit FakeUpdater(Script& script) : script_(script) {}
  void setAutomaticallyChecksForUpdates(bool on) override {
    // Throws before anything is recorded, so a refused setting leaves no entry in the log.
    if (script_.setting_refused) throw std::runtime_error("setting refused");
    script_.calls.push_back(std::string("checks ") + (on ? "on" : "off"));
  }
  void setAutomaticallyDownloadsUpdates(bool on) override {
    script_.calls.push_back(std::string("downloads ") + (on ? "on" : "off"));
  }
  void checkForUpdatesInBackground() override { script_.calls.push_back("background check"); }

 private:
  // A reference, not a copy: the Script must outlive the updater, which callers may hold after the
  // start has returned.
  Script& script_;
};

class FakeTable : public objc::ClassTable {
 public:
  explicit FakeTable(Script& script) : script_(script) {}
  std::shared_ptr<objc::SharedUpdater> shared_updater() override {
    // Stands for a bundle that loaded but lacks the updater class, a later failure than
    // load_bundle refusing.
    if (!script_.has_updater) throw std::runtime_error("no class named SUUpdater");
    script_.calls.push_back("sharedUpdater");
    return std::make_shared<FakeUpdater>(script_);
  }
  // Only counts, so the test process keeps running and can check whether the quit hook fired.
  void terminate_application() override { ++script_.terminations; }

 private:
  Script& script_;
};

class FakeRuntime : public objc::Runtime {
 public:
  explicit FakeRuntime(Script& script) : script_(script) {}
  std::optional<std::string> resolve_framework(const std::string& path) override {
    script_.calls.push_back("resolve " + path);
    if (!script_.resolves) return std::nullopt;
    // The result differs from the input, so the log can prove that the resolved location, not the
    // original path, goes to load_bundle.
    return path + "/Versions/A";
  }
  std::shared_ptr<objc::ClassTable> load_bundle(const std::string& name, const std::string& location) override {
    // Recorded before the possible failure, so an attempted load is logged even when it is
    // refused.
    script_.calls.push_back("load " + name + " " + location);
    if (script_.load_fails) throw std::runtime_error("bundle refused to load");
    return std::make_shared<FakeTable>(script_);
  }

 private:
  Script& script_;
};

// Runs the start on a fresh application whose event loop then ends once.
std::shared_ptr<Updater> start_and_quit(Script& script, const std::string& framework, std::string& console,
                                        bool bridge_missing = false) {
  int argc = 1;
  // argv needs writable characters, hence an array rather than a literal. QCoreApplication keeps
  // references to argc and argv, so they are declared before it and outlive it.
  char name[] = "sparkle_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  std::ostringstream out;
  // The opener either throws BridgeUnavailable, as on a system without the bridge, or hands over a
  // runtime driven by the script.
  BridgeOpener open = [&]() -> std::unique_ptr<objc::Runtime> {
    if (bridge_missing) throw objc::BridgeUnavailable("Objective-C bridge", "not in this test");
    return std::make_unique<FakeRuntime>(script);
  };
  std::shared_ptr<Updater> updater = initialize_sparkle(app, open, [&] { return framework; }, out);
  // Taken before the event loop runs, so it holds only what the start itself printed.
  console = out.str();
  // Calling quit before exec would have no effect, so it is queued with a zero timer and runs once
  // the loop is going. The loop has to end for the quit hook to be counted.
  QTimer::singleShot(0, &app, &QCoreApplication::quit);
  app.exec();
  return updater;
}

class SparkleStart : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a modifiable array.
    char pattern[] = "/tmp/kestrovia-sparkle-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    framework_ = root_ + "/Frameworks/Sparkle.framework";
    // An empty directory is enough here: the start checks that the path exists, and the fakes
    // answer for its contents.
    std::filesystem::create_directories(framework_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
  std::string framework_;
};

// The quit count shows when the hook is installed: it is 0 if loading the bundle fails, but 1 if
// the updater class is missing or a setting is refused. The hook thus depends on the loaded
// bundle, not on a usable updater.
TEST_F(SparkleStart, EveryOutcomePrintsOneLine) {
  struct Case {
    const char* what;
    const char* fault;  // what the bridge refuses: "resolve", "load", "updater", "setting"
    bool framework_present;
    bool bridge_missing;
    std::string line;
    bool updater;
    int terminations;  // the quit hook fired at the end of the loop
  } cases[] = {
      {"started", "", true, false, "[Sparkle] Auto-updater initialized successfully\n", true, 1},
      {"no bridge", "", true, true, "[Sparkle] Warning: Objective-C bridge not available - not in this test\n", false,
       0},
      {"no framework", "", false, false, "[Sparkle] Warning: Sparkle.framework not found at " + framework_ + "\n",
       false, 0},
      {"not resolved", "resolve", true, false,
       "[Sparkle] Warning: Could not load framework at " + framework_ + "\n", false, 0},
      {"load fails", "load", true, false,
       "[Sparkle] Error initializing Sparkle: bundle refused to load\n", false, 0},
      {"no SUUpdater", "updater", true, false,
       "[Sparkle] Error initializing Sparkle: no class named SUUpdater\n", false, 1},
      {"setting refused", "setting", true, false,
       "[Sparkle] Error initializing Sparkle: setting refused\n", false, 1},
  };
  for (const auto& c : cases) {
    // A fresh script per case, declared before the updater that refers to it, so it is destroyed
    // after it.
    Script script;
    const std::string fault = c.fault;
    script.resolves = fault != "resolve";
    script.load_fails = fault == "load";
    script.has_updater = fault != "updater";
    script.setting_refused = fault == "setting";
    if (!c.framework_present) std::filesystem::remove_all(framework_);
    std::string console;
    std::shared_ptr<Updater> updater = start_and_quit(script, framework_, console, c.bridge_missing);
    EXPECT_EQ(console, c.line) << c.what;
    EXPECT_EQ(updater != nullptr, c.updater) << c.what;
    EXPECT_EQ(script.terminations, c.terminations) << c.what;
    if (c.updater) {
      // Automatic checks are switched on before automatic downloads, and both only after the
      // framework has been resolved and loaded.
      const std::vector<std::string> expected = {"resolve " + framework_,
                                                 "load Sparkle " + framework_ + "/Versions/A", "sharedUpdater",
                                                 "checks on", "downloads on"};
      EXPECT_EQ(script.calls, expected);
      // The application object is already gone here; the returned updater must still reach the
      // underlying one.
      updater->checkForUpdatesInBackground();
      EXPECT_EQ(script.calls.back(), "background check");
    }
    // Puts back the directory that the missing-framework case removed, since the later cases need
    // it.
    std::filesystem::create_directories(framework_);
  }
}

// Uses the default bridge and path lookup instead of the fakes. The start must return null with a
// warning, not throw, and outside an app bundle the framework path points into the source tree.
TEST(SparkleOnThisSystem, RunsWithoutUpdates) {
  int argc = 1;
  char name[] = "sparkle_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(initialize_sparkle(app), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[Sparkle] Warning: Objective-C bridge not available - this system has no Objective-C runtime\n");
  EXPECT_FALSE(is_bundled_app());
  EXPECT_EQ(get_sparkle_framework_path(),
            std::string(KESTROVIA_SOURCE_DIR) + "/src/kestrovia/platform/macos/sparkle/framework/Sparkle.framework");
}

// tests/tools/appcast_peer.py with a certificate for 127.0.0.1 made for the test.
class FeedHost : public ::testing::Test {
 public:
  // Runs once for the suite, since making a key and starting a server for each test would be slow.
  // The results therefore live in static members.
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/kestrovia-feed-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = new std::string(pattern);
    const std::string make_certificate = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                                         "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                                         *root_ + "/key.pem -out " + *root_ + "/cert.pem 2>/dev/null";
    ASSERT_EQ(std::system(make_certificate.c_str()), 0);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe, through which the server reports its port.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string script = std::string(KESTROVIA_SOURCE_DIR) + "/tests/tools/appcast_peer.py";
    std::string cert = *root_ + "/cert.pem";
    std::string key = *root_ + "/key.pem";
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), script.data(), cert.data(), key.data(), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must close its own write end; otherwise the read loop would never see end of file
    // if the child died before printing a line.
    close(out[1]);
    std::string port;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') port.push_back(c);
    close(out[0]);
    // An empty string means the child ended or closed its output before naming a port.
    ASSERT_FALSE(port.empty());
    port_ = new std::string(port);
  }
  static void TearDownTestSuite() {
    kill(pid_, SIGTERM);
    int status = 0;
    // Reaps the child, so no zombie remains, and waits for its end before the certificate
    // directory is deleted.
    waitpid(pid_, &status, 0);
    std::filesystem::remove_all(*root_);
    delete root_;
    delete port_;
  }

  static std::string download(const std::string& host, const std::string& path, bool trust_test_certificate = true) {
    std::ostringstream out;
    // Left empty, it makes the download use the system's own trust store, which does not know the
    // test certificate.
    std::optional<std::filesystem::path> ca;
    if (trust_test_certificate) ca = *root_ + "/cert.pem";
    test_download_appcast("https://" + host + ":" + *port_ + path, ca, out);
    return out.str();
  }

  // Static because SetUpTestSuite is static and each test gets its own fixture object.
  static pid_t pid_;
  static std::string* root_;
  static std::string* port_;
};
pid_t FeedHost::pid_ = -1;
std::string* FeedHost::root_ = nullptr;
std::string* FeedHost::port_ = nullptr;

TEST_F(FeedHost, PrintsTheFirst500Characters) {
  const std::string head = "<?xml version=\"1.0\" encoding=\"utf-8\"?><rss><channel><title>Kestrovia \u00e9t\u00e9</title>";
  // The limit counts characters, not bytes. The head has 82 bytes but 80 characters, so 420
  // fillers follow and the printed excerpt is 502 bytes long; cutting at 500 bytes would print two
  // fillers fewer.
  const std::size_t head_characters = head.size() - 2;  // two characters take two bytes each
  const std::string url = "https://127.0.0.1:" + *port_;
  EXPECT_EQ(download("127.0.0.1", "/mac/appcast.xml"),
            "\nAttempting to download appcast from: " + url + "/mac/appcast.xml\n\n"
            "--- Appcast Content (first 500 chars) ---\n" +
                head + std::string(500 - head_characters, 'x') + "\n------------------------------------------\n");
  // A feed shorter than the limit is printed whole, without padding.
  EXPECT_EQ(download("127.0.0.1", "/short.xml"),
            "\nAttempting to download appcast from: " + url + "/short.xml\n\n"
            "--- Appcast Content (first 500 chars) ---\n<rss/>\n------------------------------------------\n");
}

// Transport and HTTP errors share one prefix, while a body that arrives but cannot be decoded gets
// another. The localhost case trusts the certificate, so only the host name mismatch can reject
// it.
TEST_F(FeedHost, Failures) {
  struct Case {
    const char* what;
    std::string host;
    const char* path;
    bool trusted;
    const char* line_start;
  } cases[] = {
      {"a certificate the system does not trust", "127.0.0.1", "/mac/appcast.xml", false,
       "Error downloading appcast: "},
      {"a certificate for another host name", "localhost", "/mac/appcast.xml", true, "Error downloading appcast: "},
      {"a missing feed", "127.0.0.1", "/nothing.xml", true, "Error downloading appcast: HTTP Error 404"},
      {"a feed that is not UTF-8", "127.0.0.1", "/not-utf8.xml", true, "An unexpected error occurred: "},
  };
  for (const auto& c : cases) {
    const std::string printed = download(c.host, c.path, c.trusted);
    const std::string first_line = "\nAttempting to download appcast from: https://" + c.host + ":" + *port_ + c.path + "\n";
    // rfind with position 0 tests for a prefix. It is an ASSERT because the substr below relies on
    // that prefix being there.
    ASSERT_EQ(printed.rfind(first_line, 0), 0u) << c.what << ": " << printed;
    const std::string rest = printed.substr(first_line.size());
    // Only the start is compared, leaving the rest of the error text free to vary.
    EXPECT_EQ(rest.rfind(c.line_start, 0), 0u) << c.what << ": " << rest;
    EXPECT_EQ(rest.find("Appcast Content"), std::string::npos) << c.what;
  }
}

}  // namespace
}  // namespace kestrovia::sparkle
