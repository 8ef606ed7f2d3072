// Discovery, selection and the tie between devices and capture indices.
#include <gtest/gtest.h>

#include "camera_fixture.h"

namespace camera_test {
namespace {

using kestrovia::platform::macos::DeviceInfo;
using kestrovia::platform::macos::external_device_types;

// Checks how MacCamera ties two separate lists together: the platform's devices in their own
// order, and the camera list, whose entries carry a capture index and a path. A device belongs to
// the entry whose path equals its unique id, so a position in one list says nothing about the
// other. The tests fill both lists through the fixture and then query the camera. select_device()
// works on the devices the camera already holds, so list_devices() has to run first, while the
// index lookups read the devices on their own when none are held. The last test covers the names
// of external device types.
TEST_F(CameraTest, NewCameraHasNothingAndSelectingFails) {
  MacCamera camera;
  EXPECT_TRUE(camera.devices.empty());
  EXPECT_EQ(camera.active_device, nullptr);
  EXPECT_FALSE(camera._session);
  EXPECT_FALSE(camera._desired_frame_duration);
  try {
    camera.select_device(0);
    FAIL() << "select_device(0) on an empty list must fail";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Invalid camera index");
  }
  EXPECT_TRUE(camera.list_devices().empty());
  EXPECT_TRUE(camera.list_device_dicts().empty());
}

TEST_F(CameraTest, SelectDeviceRefusesPositionsOutsideTheList) {
  add_device("A", "a");
  add_device("B", "b");
  MacCamera camera;
  camera.list_devices();
  // With two devices the valid positions are 0 and 1, so 2 is the first one past the end.
  for (int bad : {-1, 2, 100}) {
    EXPECT_THROW(camera.select_device(bad), std::out_of_range) << bad;
    EXPECT_EQ(camera.active_device, nullptr);
  }
  camera.select_device(1);
  EXPECT_EQ(camera.active_device, devices_[1]);
}

TEST_F(CameraTest, Cv2IndexFromAvfIndex) {
  add_device("A", "uid-a");
  add_device("B", "uid-b");
  add_device("C", "uid-c");  // not listed
  list_camera(4, "uid-b");
  list_camera(7, "uid-a");
  MacCamera camera;
  struct Case {
    std::optional<int> avf;
    std::optional<int> cv2;
  };
  // Position 0 is uid-a, listed at 7, and position 1 is uid-b, listed at 4. Position 2 exists but
  // has no entry, and 3 is out of range; both give none.
  for (const Case& c : {Case{std::nullopt, std::nullopt}, Case{-1, std::nullopt}, Case{3, std::nullopt},
                        Case{2, std::nullopt}, Case{0, 7}, Case{1, 4}}) {
    EXPECT_EQ(camera.cv2IndexFromAVFIndex(c.avf), c.cv2) << (c.avf ? *c.avf : -99);
  }
  // The list read first is kept although the devices have changed since.
  devices_.erase(devices_.begin());
  // Reading the devices again would put uid-b at position 0 and give 4.
  EXPECT_EQ(camera.cv2IndexFromAVFIndex(0), 7);
  EXPECT_EQ(camera.devices.size(), 3u);
}

TEST_F(CameraTest, SelectByCv2IndexFollowsUniqueId) {
  add_device("A", "uid-a");  // not listed: no capture index
  add_device("B", "uid-b");
  list_camera(0, "uid-b");
  MacCamera camera;
  // Capture index 0 leads to uid-b, the device at position 1; using the index as a position would
  // pick A.
  EXPECT_TRUE(camera.select_device_from_cv2_index(0));
  EXPECT_EQ(camera.active_device, devices_[1]);
  // An unknown index returns false and leaves the earlier selection in place.
  EXPECT_FALSE(camera.select_device_from_cv2_index(5));
  EXPECT_EQ(camera.active_device, devices_[1]);
}

TEST_F(CameraTest, DeviceListFollowsAvFoundationOrderAndLaterDuplicatePathWins) {
  add_device("Second Cam", "uid-1");
  add_device("First Cam", "uid-0");
  add_device("Unlisted", "uid-x");
  list_camera(0, "uid-0");
  list_camera(1, "uid-1");
  list_camera(2, "uid-0");  // same path again
  MacCamera camera;
  const auto entries = camera.list_device_dicts();
  // uid-0 is listed at 0 and at 2, and the device map keeps the later index, 2.
  const std::vector<DeviceInfo> expected = {
      {"Second Cam", "uid-1", 1}, {"First Cam", "uid-0", 2}, {"Unlisted", "uid-x", std::nullopt}};
  EXPECT_EQ(entries, expected);
  EXPECT_EQ(camera.devices.size(), 3u);
  // Building the list selects nothing.
  EXPECT_EQ(camera.active_device, nullptr);
  // The uid lookup takes the first entry with that path.
  EXPECT_EQ(camera.get_cv2_index_from_uid(std::string("uid-0")), 0);
  EXPECT_EQ(camera.get_cv2_index_from_uid(std::string("uid-nope")), std::nullopt);
}

TEST_F(CameraTest, EmptyUidIsNotLookedUp) {
  MacCamera camera;
  EXPECT_EQ(camera.get_cv2_index_from_uid(std::nullopt), std::nullopt);
  EXPECT_EQ(camera.get_cv2_index_from_uid(std::string()), std::nullopt);
  // Without an id the answer is none before the camera list is even read.
  EXPECT_EQ(list_calls_, 0);
}

// A failed listing is passed on by all three lookups, so callers can tell it from a camera that is
// merely not listed.
TEST_F(CameraTest, ListingFailuresReachTheCaller) {
  add_device("A", "uid-a");
  list_fails_ = true;
  MacCamera camera;
  EXPECT_THROW(camera.list_device_dicts(), std::runtime_error);
  EXPECT_THROW(camera.get_cv2_index_from_uid(std::string("uid-a")), std::runtime_error);
  EXPECT_THROW(camera.cv2IndexFromAVFIndex(0), std::runtime_error);
}

TEST_F(CameraTest, DebugLinesOfTheDeviceMapOnlyWhileSwitchedOn) {
  add_device("Cam A", "uid-a");
  add_device("Cam B", "uid-b");
  list_camera(3, "uid-b");
  MacCamera camera;
  const auto on = debug_lines(true, [&] { camera.list_device_dicts(); });
  const std::vector<std::string> expected = {
      "MacCamera.list_devices() - Detected video devices:",
      "MacCamera.list_devices() - [0] Cam A",
      "MacCamera.list_devices() - [1] Cam B",
      "MacCamera.list_device_dicts() - Device map:",
      "  Cam A | uid-a | cv2:None",
      "  Cam B | uid-b | cv2:3",
  };
  EXPECT_EQ(on, expected);
  EXPECT_TRUE(debug_lines(false, [&] { camera.list_device_dicts(); }).empty());
  // The same camera is asked again and now shows no devices: list_device_dicts() reads them anew
  // on each call, unlike the index lookup, which keeps its first list.
  devices_.clear();
  EXPECT_EQ(debug_lines(true, [&] { camera.list_device_dicts(); }),
            (std::vector<std::string>{"MacCamera.list_devices() - Detected video devices:",
                                      "MacCamera.list_device_dicts() - Device map:"}));
}

// The lookup function is passed in, so the test decides which names exist. The result holds the
// text the lookup returns, not the name asked for.
TEST(ExternalDeviceTypes, NamesTheSystemLacksAreSkipped) {
  auto only_unknown = [](std::string_view name) -> std::optional<std::string> {
    if (name == "AVCaptureDeviceTypeExternalUnknown") return std::string("ExternalUnknownText");
    return std::nullopt;
  };
  EXPECT_EQ(external_device_types(only_unknown), std::vector<std::string>{"ExternalUnknownText"});
  auto failing = [](std::string_view name) -> std::optional<std::string> {
    // A lookup that throws counts as a missing name; the remaining one is still tried.
    if (name == "AVCaptureDeviceTypeExternal") throw std::runtime_error("no such symbol");
    return std::string(name);
  };
  EXPECT_EQ(external_device_types(failing), std::vector<std::string>{"AVCaptureDeviceTypeExternalUnknown"});
  EXPECT_EQ(kestrovia::platform::macos::_EXTERNAL_DEVICE_TYPES.size(), 2u);
}

}  // namespace
}  // namespace camera_test
