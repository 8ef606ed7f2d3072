// The published camera end to end: the installed extension runs as its own process and other
// processes open "Kestrovia" through the AVFoundation stand-in, as they would a webcam.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "camera_extension/placeholder_image.h"
#include "camera_extension/preferences_store.h"
#include "child_process.h"
#include "extension_setup.h"
#include "kestrovia/platform/macos/mac_camera/mac_camera.h"
#include "kestrovia/util/camera_setup/camera_profile.h"
#include "standin/avfoundation/device_discovery.h"
#include "standin_world.h"

namespace kestrovia::virtualcam_testing {
namespace {
namespace ms = standin::macos_system;
using nlohmann::json;

const fs::path CAMERA_CLIENT = KESTROVIA_CAMERA_CLIENT;

// The lookup is dereferenced unchecked, so call this only once the extension is registered, as
// after install_extension.
ms::ExtensionRecord extension(const StandinWorld& world) { return *world.extensions().find(EXTENSION_ID); }

// Lists the devices afresh on each call, from the test's own process, so eventually can poll it
// both for the camera's arrival and for its departure.
bool camera_published() {
  for (const auto& device : standin::devicesWithMediaType(standin::AVMediaTypeVideo)) {
    if (device->properties.localizedName == "Kestrovia") return true;
  }
  return false;
}

std::vector<json> events_of(ChildProcess& client) {
  std::vector<json> events;
  for (const auto& line : client.lines()) {
    // With exceptions off, a line that is not JSON parses to a discarded value, which fails
    // is_object and is skipped.
    auto event = json::parse(line, nullptr, false);
    if (event.is_object()) events.push_back(event);
  }
  return events;
}

// Waits for the client to exit before reading its lines, so the last event is final. On failure it
// returns an empty object, not null, because value() throws on anything but an object; the
// caller's checks then fail on their defaults.
json summary_of(ChildProcess& client) {
  EXPECT_EQ(client.wait(), 0);
  auto events = events_of(client);
  if (events.empty() || events.back().value("event", "") != "summary") {
    ADD_FAILURE() << "no summary from the camera client";
    return json::object();
  }
  return events.back();
}

std::vector<std::string> event_names(ChildProcess& client) {
  std::vector<std::string> names;
  for (const auto& event : events_of(client)) names.push_back(event.value("event", ""));
  return names;
}

// Averages the absolute difference over the three colour channels: channel means of 3, 0 and 3
// give 2. Both images must have the same size and type, or absdiff throws.
double mean_difference(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat difference;
  cv::absdiff(a, b, difference);
  const cv::Scalar mean = cv::mean(difference);
  return (mean[0] + mean[1] + mean[2]) / 3;
}

// Draws the expected picture with the extension's own renderer. Alpha is dropped because imread
// returns three channels by default, and mean_difference needs matching types.
cv::Mat placeholder(int width, int height) {
  cv::Mat bgra(height, width, CV_8UC4, cv::Scalar(0, 0, 0, 0));
  camera_extension::renderFallbackImage(bgra.data, width, height, bgra.step[0]);
  cv::Mat bgr;
  cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
  return bgr;
}

TEST(PublishedCamera, PlaceholderAtTheProfileAndLeftOutOfTheAppsCameraList) {
  StandinWorld world;
  // Set before the installation so that the programs started from here on inherit it. Its 320x240
  // differs from the 640x360 profile, so the size checks below tell the two cameras apart.
  world.set("KESTROVIA_STANDIN_CAMERAS", "name=Desk Camera,uid=desk,source=pattern:320x240@15");
  const fs::path preferences = world.home() / "Library/Preferences/com.kestrovia.virtualcamera.cam.json";
  {
    // The profile has to be stored before install_extension starts the process that is to use it.
    standin::UserDefaults defaults(preferences);
    camera_extension::PreferencesStore(defaults).save({640, 360, 30});
  }
  install_extension(world);
  ASSERT_TRUE(eventually(camera_published));

  // Every camera client sees both cameras; the application's own list leaves its virtual
  // camera out.
  platform::macos::MacCamera camera;
  std::vector<std::string> all, offered;
  const auto devices = camera.list_device_dicts();
  for (const auto& device : devices) all.push_back(device.name);
  // Filters the same list that filled all, so a difference between the two comes from the filter
  // alone.
  for (const auto& device : filter_blocked_device_dicts(devices)) offered.push_back(device.name);
  EXPECT_EQ(all, (std::vector<std::string>{"Desk Camera", "Kestrovia"}));
  EXPECT_EQ(offered, (std::vector<std::string>{"Desk Camera"}));

  const fs::path snapshot = world.top() / "placeholder.png";
  ChildProcess client(CAMERA_CLIENT, {"--camera", "Kestrovia", "--frames", "45", "--seconds", "30", "--snapshot",
                                      snapshot.string()});
  const json summary = summary_of(client);
  std::cout << "placeholder stream: " << summary.dump() << std::endl;
  EXPECT_GE(summary.value("frames", 0), 45);
  EXPECT_EQ(summary.value("width", 0), 640);
  EXPECT_EQ(summary.value("height", 0), 360);
  EXPECT_GT(summary.value("fps", 0.0), 0.0);
  const cv::Mat received = cv::imread(snapshot.string());
  ASSERT_FALSE(received.empty());
  // PNG is lossless, so the snapshot file adds no error; the limit of 2 levels out of 255 leaves
  // room for small changes along the stream.
  EXPECT_LT(mean_difference(received, placeholder(640, 360)), 2.0);
}

TEST(PublishedCamera, ClientSeesTheCameraGoAndComeBack) {
  StandinWorld world;
  install_extension(world);
  ASSERT_TRUE(eventually(camera_published));

  // Even at 60 frames a second, 100000 frames take over 27 minutes, so the frame count does not
  // end this client; the SIGTERM below does.
  ChildProcess client(CAMERA_CLIENT, {"--camera", "Kestrovia", "--seconds", "60", "--frames", "100000"});
  auto opened = [](const std::string& line) { return line.find("\"open\"") != std::string::npos; };
  ASSERT_FALSE(client.wait_for_line(opened, std::chrono::seconds(20)).empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // The extension dies: the client's stream ends, the camera is no longer listed.
  ::kill(extension(world).pid, SIGKILL);
  auto gone = [](const std::string& line) { return line.find("\"gone\"") != std::string::npos; };
  // The restart must wait for this event, so that the client has noticed the loss before a new
  // camera appears.
  ASSERT_FALSE(client.wait_for_line(gone, std::chrono::seconds(20)).empty());
  EXPECT_TRUE(eventually([] { return !camera_published(); }));

  // The system starts it again; the client opens the new camera by its name.
  ms::prepare_root(world.root());
  // The client's lines accumulate, so the first "open" is still among them; only a count of 2
  // proves the reopening.
  ASSERT_TRUE(eventually([&] {
    const auto names = event_names(client);
    return std::count(names.begin(), names.end(), "open") == 2;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  client.signal(SIGTERM);
  // The client must answer SIGTERM with a summary and exit status 0, since summary_of checks both.
  const json summary = summary_of(client);
  EXPECT_EQ(event_names(client), (std::vector<std::string>{"open", "gone", "open", "summary"}));
  EXPECT_EQ(summary.value("opens", 0), 2);
  EXPECT_EQ(summary.value("losses", 0), 1);
  EXPECT_GT(summary.value("frames", 0), 0);
}

TEST(PublishedCamera, AClientThatStopsReadingBlocksNobody) {
  StandinWorld world;
  install_extension(world);
  ASSERT_TRUE(eventually(camera_published));

  ChildProcess stalled(CAMERA_CLIENT, {"--camera", "Kestrovia", "--seconds", "60", "--frames", "100000"});
  auto opened = [](const std::string& line) { return line.find("\"open\"") != std::string::npos; };
  ASSERT_FALSE(stalled.wait_for_line(opened, std::chrono::seconds(20)).empty());
  // SIGSTOP freezes the client after it has opened the camera, so it stays connected but reads
  // nothing.
  stalled.signal(SIGSTOP);

  // Another client still gets the stream at its rate, and the extension still ends at once
  // when asked.
  ChildProcess reader(CAMERA_CLIENT, {"--camera", "Kestrovia", "--frames", "30", "--seconds", "30"});
  const json summary = summary_of(reader);
  std::cout << "stream beside a stalled client: " << summary.dump() << std::endl;
  EXPECT_GE(summary.value("frames", 0), 30);
  // Copied before the kill, as the pid and executable are still needed to check that this very
  // process has ended.
  const auto record = extension(world);
  ::kill(record.pid, SIGTERM);
  EXPECT_TRUE(eventually([&] { return !ms::SystemExtensions::runs(record.pid, record.executable); },
                         std::chrono::seconds(10)));
  // A stopped process does not act on SIGTERM until it is continued, so without SIGCONT the wait
  // below could hang.
  stalled.signal(SIGCONT);
  stalled.signal(SIGTERM);
  stalled.wait();
}

}  // namespace
}  // namespace kestrovia::virtualcam_testing
