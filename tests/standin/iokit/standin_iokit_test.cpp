// The fake webcam's descriptor bytes against the standard tables, and the fake registry's
// reference accounting, which other tests rely on as their oracle.
#include <gtest/gtest.h>

#include "standin/iokit/fake_usb_registry.h"

namespace {

using namespace standin::iokit;
namespace usb = standin::usb;
using usb::Bytes;

TEST(Descriptors, BytesFollowTheStandardLayouts) {
  struct Case {
    const char* name;
    Bytes got, expected;
  };
  // Fields of several bytes are little-endian, so the endpoint's 0x13FC is expected as FC 13. A
  // descriptor begins with its own length; the configuration's 9 covers only its header, and the
  // 10, 0 after the type is the total with the appended 0xAA.
  const Case cases[] = {
      {"interface", usb::interface(1, 2, 1, 0x0E, 0x02), {9, 0x04, 1, 2, 1, 0x0E, 0x02, 0, 0}},
      {"endpoint", usb::endpoint(0x81, 0x05, 0x13FC, 1), {7, 0x05, 0x81, 0x05, 0xFC, 0x13, 1}},
      {"interface association", usb::interface_association(0, 2, 0x0E, 0x03), {8, 0x0B, 0, 2, 0x0E, 0x03, 0, 0}},
      {"camera terminal", usb::uvc_camera_terminal(1, 0x00000A),
       {18, 0x24, 0x02, 1, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0x0A, 0x00, 0x00}},
      {"processing unit", usb::uvc_processing_unit(2, 1, 0x175B),
       {12, 0x24, 0x05, 2, 1, 0x00, 0x40, 2, 0x5B, 0x17, 0, 0}},
      {"output terminal", usb::uvc_output_terminal(3, 2), {9, 0x24, 0x03, 3, 0x01, 0x01, 0, 2, 0}},
      {"video control header", usb::uvc_control_block({1}, Bytes{}),
       {13, 0x24, 0x01, 0x10, 0x01, 13, 0, 0x00, 0x6C, 0xDC, 0x02, 1, 1}},
      {"microphone terminal", usb::uac_input_terminal(4, 0x0201), {12, 0x24, 0x02, 4, 0x01, 0x02, 0, 1, 0, 0, 0, 0}},
      {"selector unit", usb::uac_selector_unit(6, 5), {7, 0x24, 0x05, 6, 1, 5, 0}},
      {"configuration", usb::configuration(2, Bytes{0xAA}), {9, 0x02, 10, 0, 2, 1, 0, 0x80, 250, 0xAA}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.expected);
  }
  // Each test configuration's wTotalLength is its size, and its descriptors chain to the end.
  for (const Bytes& config : {plain_webcam_configuration(), webcam_with_microphone_configuration()}) {
    // Fatal, because the next line reads bytes 2 and 3.
    ASSERT_GE(config.size(), 9u);
    EXPECT_EQ(config[2] | (config[3] << 8), static_cast<int>(config.size()));
    std::size_t i = 0;
    while (i < config.size()) {
      // A length below 2 cannot hold even the length and type bytes, and a 0 would keep this loop
      // from ending.
      ASSERT_GE(config[i], 2);
      i += config[i];
    }
    // A last descriptor that claims more bytes than are left would carry i past the size.
    EXPECT_EQ(i, config.size());
  }
}

TEST(FakeRegistry, RecordsMisuseAndCountsEveryReference) {
  FakeUSBRegistry registry;
  const io_service_t device = registry.add_device(usb_device_properties(1, 2, 3));
  io_iterator_t iterator = 0;
  ASSERT_EQ(registry.IOServiceGetMatchingServices(0, registry.IOServiceMatching("IOUSBHostDevice"), &iterator),
            KERN_SUCCESS);
  EXPECT_EQ(registry.references_held(), 1);  // the iterator; the dictionary was consumed
  // The iterator hands out a reference the caller must release, which is why the device counts 1
  // below and is released along with the iterator.
  EXPECT_EQ(registry.IOIteratorNext(iterator), device);
  EXPECT_EQ(registry.IOIteratorNext(iterator), 0u);
  EXPECT_EQ(registry.service_references(device), 1);
  registry.IOObjectRelease(iterator);
  registry.IOObjectRelease(device);
  EXPECT_EQ(registry.references_held(), 0);
  EXPECT_TRUE(registry.faults().empty());

  registry.IOObjectRelease(device);  // over-release
  CFStringRef key = registry.CFStringCreateWithCString(nullptr, "idVendor", kCFStringEncodingUTF8);
  EXPECT_EQ(registry.IORegistryEntryCreateCFProperty(device, key, nullptr, 0), nullptr);  // not held
  registry.CFRelease(key);
  registry.CFRelease(key);  // released twice
  // One fault each for the extra release, the property read on an entry no longer held, and the
  // second CFRelease. Misuse is recorded and the calls go on, so a test can check the list at its
  // end.
  EXPECT_EQ(registry.faults().size(), 3u);
}

TEST(FakeWebcam, AnswersClassRequestsLikeADevice) {
  FakeUVCDevice cam = typical_webcam();
  auto data = NSMutableData::dataWithLength(2);
  // Starts at a value no request here produces, so the counts checked below must have been written
  // by handle.
  std::size_t transferred = 99;
  std::optional<NSError> error;
  // GET_MAX of the gain: 255, two bytes.
  EXPECT_TRUE(cam.handle({0xA1, 0x83, 0x0400, 0x0200, 2}, data.get(), &transferred, &error));
  EXPECT_EQ(transferred, 2u);
  EXPECT_EQ(data->bytes()[0], 0xFF);
  // A wrong length, another interface and an unknown entity stall.
  EXPECT_FALSE(cam.handle({0xA1, 0x81, 0x0400, 0x0200, 1}, data.get(), &transferred, &error));
  // The index holds the entity in its high byte and the interface in its low byte: 0x0200 is
  // entity 2 on interface 0, 0x0201 moves to interface 1, and 0x0900 asks for entity 9.
  EXPECT_FALSE(cam.handle({0xA1, 0x81, 0x0400, 0x0201, 2}, data.get(), &transferred, &error));
  EXPECT_FALSE(cam.handle({0xA1, 0x81, 0x0400, 0x0900, 2}, data.get(), &transferred, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, kIOUSBPipeStalled);
  EXPECT_EQ(transferred, 0u);
  // A SET_CUR outside the control's range stalls and leaves the value.
  const std::uint8_t too_high[2] = {0x00, 0x01};
  auto payload = NSMutableData::dataWithBytes_length(too_high, 2);
  EXPECT_FALSE(cam.handle({0x21, 0x01, 0x0400, 0x0200, 2}, payload.get(), nullptr, nullptr));
  EXPECT_EQ(cam.control(2, 0x04).cur, 64);
  // Stalled requests are recorded too: one answered, three refused reads and one refused write.
  EXPECT_EQ(cam.requests().size(), 5u);
}

}  // namespace
