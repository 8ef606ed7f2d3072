// Locating the VideoControl entities in configuration descriptors of real layout.
#include <gtest/gtest.h>

#include <memory>

#include "kestrovia/platform/macos/uvc_control/uvc_control.h"
#include "standin/iokit/fake_usb_registry.h"

namespace {

using namespace kestrovia::platform::macos::uvc_control;
namespace usb = standin::usb;
using usb::Bytes;

// Feeds hand-built USB configuration descriptors to the entity walk and then to
// UVCController::open. The walk tests assemble descriptors from byte blocks, damage some of them,
// and check which VideoControl interface, camera terminal and processing unit are found. The open
// tests put the same kind of bytes behind a fake device and check the two descriptor requests, the
// outcome, and that a failed open holds no references.
const Bytes vc_interface0 = usb::interface(0, 0, 1, usb::CLASS_VIDEO, usb::SUBCLASS_CONTROL);
const Bytes vs_interface1 = usb::interface(1, 0, 0, usb::CLASS_VIDEO, usb::SUBCLASS_STREAMING);

// Takes its argument by value, so the caller's bytes stay whole. n is expected to be at most the
// size, since a larger one would append zeros.
Bytes cut(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}

// Changes only the length byte that starts a USB descriptor; the actual number of bytes stays the
// same, so the two can disagree on purpose.
Bytes with_length(Bytes descriptor, std::uint8_t length) {
  descriptor[0] = length;
  return descriptor;
}

struct WalkCase {
  const char* name;
  Bytes configuration;
  bool ok;
  // Expected interface number, camera terminal id and processing unit id; empty means not found.
  // They are checked for failing walks too, which may still have found some of them.
  std::optional<int> vc, ct, pu;
};

TEST(DescriptorWalk, FindsTheEntitiesOfVideoControlInterfacesOnly) {
  using namespace usb;
  const Bytes camera_and_pu = concat({uvc_camera_terminal(1), uvc_processing_unit(2, 1)});
  const Bytes plain = standin::iokit::plain_webcam_configuration();
  // The sum is the configuration header, the interface, the camera terminal and 4 bytes of the
  // processing unit. The fourth byte is the unit's id, so the id did arrive, yet an incomplete
  // unit must not count.
  const Bytes pu_cut = cut(configuration(1, concat({vc_interface0, uvc_camera_terminal(1), uvc_processing_unit(2, 1)})),
                           9 + 9 + 18 + 4);
  // Success needs a VideoControl interface and a processing unit, while the camera terminal is
  // optional. The first interface number is kept but later ids replace earlier ones, so interfaces
  // 0 and 2 give 0, 8 and 9. Audio and streaming descriptors reuse subtypes 0x02 and 0x05, so the
  // current interface's class must decide. A zero length has to end the walk, because it would
  // never advance. In the 5-byte camera terminal only the low byte of type 0x0201 is present.
  const WalkCase cases[] = {
      {"plain webcam", plain, true, 0, 1, 2},
      {"webcam with microphone", standin::iokit::webcam_with_microphone_configuration(), true, 0, 1, 2},
      {"minimal typical webcam", configuration(2, concat({vc_interface0, camera_and_pu, vs_interface1})), true, 0, 1, 2},
      {"VideoControl interface 0 counts",
       configuration(1, concat({interface(0, 0, 0, CLASS_VIDEO, SUBCLASS_CONTROL), uvc_processing_unit(9, 1)})), true,
       0, std::nullopt, 9},
      {"streaming subtypes 0x02 and 0x05 are not units",
       configuration(2, concat({vc_interface0, camera_and_pu, vs_interface1, uvc_streaming_input_header(1, 0, 0x81, 3),
                                uvc_format_uncompressed_yuy2(1, 1), uvc_frame_uncompressed(1, 640, 480, 333333)})),
       true, 0, 1, 2},
      {"class-specific before any interface",
       configuration(1, concat({uvc_processing_unit(7, 1), uvc_camera_terminal(6), vc_interface0, camera_and_pu})), true,
       0, 1, 2},
      {"last processing unit wins",
       configuration(1, concat({vc_interface0, uvc_camera_terminal(1), uvc_processing_unit(2, 1),
                                uvc_processing_unit(5, 2)})),
       true, 0, 1, 5},
      {"first VideoControl interface, last entities",
       configuration(2, concat({vc_interface0, camera_and_pu, interface(2, 0, 0, CLASS_VIDEO, SUBCLASS_CONTROL),
                                uvc_camera_terminal(8), uvc_processing_unit(9, 8)})),
       true, 0, 8, 9},
      {"other input terminal types",
       configuration(1, concat({vc_interface0, uvc_input_terminal(3, 0x0200), uvc_input_terminal(4, 0x0202),
                                uvc_processing_unit(2, 3)})),
       true, 0, std::nullopt, 2},
      {"no camera terminal", configuration(1, concat({vc_interface0, uvc_processing_unit(2, 1)})), true, 0,
       std::nullopt, 2},
      {"no processing unit", configuration(1, concat({vc_interface0, uvc_camera_terminal(1)})), false, 0, 1,
       std::nullopt},
      {"no VideoControl interface",
       configuration(1, concat({vs_interface1, uvc_camera_terminal(1), uvc_processing_unit(2, 1)})), false,
       std::nullopt, std::nullopt, std::nullopt},
      {"audio only",
       configuration(1, concat({interface(0, 0, 0, CLASS_AUDIO, SUBCLASS_CONTROL),
                                uac_control_block({1}, concat({uac_input_terminal(4, AUDIO_TT_MICROPHONE),
                                                               uac_selector_unit(6, 4)}))})),
       false, std::nullopt, std::nullopt, std::nullopt},
      // A reply cut inside the processing unit: that unit is not complete, so not found.
      {"truncated inside the processing unit", pu_cut, false, 0, 1, std::nullopt},
      {"truncated configuration", cut(plain, 40), false, 0, std::nullopt, std::nullopt},
      // A processing unit too short to hold its id is skipped; the next byte is not its id.
      {"processing unit shorter than its fields",
       configuration(1, concat({vc_interface0, uvc_camera_terminal(1), Bytes{3, 0x24, 0x05}, uvc_processing_unit(2, 1)})),
       true, 0, 1, 2},
      {"camera terminal shorter than its type",
       configuration(1, concat({vc_interface0, Bytes{5, 0x24, 0x02, 1, 0x01}, uvc_processing_unit(2, 1)})), true, 0,
       std::nullopt, 2},
      // An interface descriptor too short to name its class ends the VideoControl interface:
      // the microphone's terminal and selector unit after it are not taken for video units.
      {"short interface descriptor before audio units",
       configuration(2, concat({vc_interface0, uvc_camera_terminal(1), uvc_processing_unit(2, 1), Bytes{5, 0x04, 2, 0, 0},
                                uac_input_terminal(4, AUDIO_TT_MICROPHONE), uac_selector_unit(6, 4)})),
       true, 0, 1, 2},
      {"interface cut off by the end",
       cut(configuration(2, concat({vc_interface0, camera_and_pu, vs_interface1})), 9 + 9 + 18 + 12 + 5), true, 0, 1, 2},
      {"zero length ends the walk",
       configuration(1, concat({vc_interface0, uvc_camera_terminal(1), Bytes{0, 0x24}, uvc_processing_unit(2, 1)})), false,
       0, 1, std::nullopt},
      {"descriptor longer than the buffer",
       configuration(1, concat({vc_interface0, uvc_camera_terminal(1), with_length(uvc_processing_unit(2, 1), 200)})),
       false, 0, 1, std::nullopt},
      {"empty", Bytes{}, false, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case, because the walk leaves fields it does not find untouched.
    UVCEntities e;
    EXPECT_EQ(walk_uvc_entities(c.configuration, e), c.ok);
    EXPECT_EQ(e.vc_interface, c.vc);
    EXPECT_EQ(e.camera_terminal_id, c.ct);
    EXPECT_EQ(e.processing_unit_id, c.pu);
  }
}

TEST(DescriptorWalk, KeepsEarlierValuesItDoesNotReplace) {
  // The configuration has no camera terminal, so the 7 set beforehand must survive the walk.
  UVCEntities e{std::nullopt, 7, std::nullopt};
  const Bytes config = usb::configuration(1, usb::concat({vc_interface0, usb::uvc_processing_unit(2, 1)}));
  EXPECT_TRUE(walk_uvc_entities(config, e));
  EXPECT_EQ(e.camera_terminal_id, 7);
}

// open() against a fake device: the two descriptor reads and what their replies do.
struct OpenRig {
  standin::iokit::FakeUSBRegistry registry;
  // Shared with the registry, so the test can set up replies and read the request log of the very
  // device the controller opens.
  std::shared_ptr<standin::iokit::FakeUVCDevice> cam;
  explicit OpenRig(Bytes configuration)
      : cam(std::make_shared<standin::iokit::FakeUVCDevice>(standin::iokit::typical_webcam(std::move(configuration)))) {
    // Vendor, product and location must equal the values the tests pass to UVCController, or the
    // device would not be the one asked for.
    registry.add_device(standin::iokit::usb_device_properties(0x046D, 0x094D, 0x01110000), cam);
  }
  // One registry fills all three roles. The pointers are not owning, so the rig must outlive the
  // controller; the tests declare it first.
  Bindings bindings() { return {&registry, &registry, &registry}; }
};

TEST(OpenDescriptorReads, ReadsTheHeadThenTheWholeConfiguration) {
  OpenRig rig(standin::iokit::plain_webcam_configuration());
  UVCController ctl(0x046D, 0x094D, 0x01110000, rig.bindings());
  ASSERT_TRUE(ctl.open());
  const auto& log = rig.cam->requests();
  ASSERT_EQ(log.size(), 2u);
  const auto total = static_cast<std::uint16_t>(standin::iokit::plain_webcam_configuration().size());
  // Both requests are the standard GET_DESCRIPTOR: 0x80 reads from the device, 6 is the request
  // code, and 0x0200 means descriptor type 2 (configuration) with index 0.
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(log[k].setup.bmRequestType, 0x80);
    EXPECT_EQ(log[k].setup.bRequest, 6);
    EXPECT_EQ(log[k].setup.wValue, 0x0200);
    EXPECT_EQ(log[k].setup.wIndex, 0);
  }
  // The 9-byte head carries the total length, which then becomes the size of the second request.
  EXPECT_EQ(log[0].setup.wLength, 9);
  EXPECT_EQ(log[1].setup.wLength, total);
}

TEST(OpenDescriptorReads, ShortOrFailedRepliesFailTheOpen) {
  struct Case {
    const char* name;
    Bytes configuration;
    std::optional<std::size_t> reply_bytes;
    bool stall;
    std::size_t requests;
    bool opened;
  };
  const Bytes plain = standin::iokit::plain_webcam_configuration();
  Bytes zero_total = plain;
  // Bytes 2 and 3 hold wTotalLength, low byte first.
  zero_total[2] = zero_total[3] = 0;
  // A head that stalls or brings only 5 bytes stops after one request, while a total length of 0
  // still leads to a second. The limit of 9+8+9+13+18=57 bytes lets the 9-byte head through whole
  // but ends the second reply just before the processing unit.
  const Case cases[] = {
      {"stalled head", plain, std::nullopt, true, 1, false},
      {"head shorter than 9 bytes", plain, 5, false, 1, false},
      {"wTotalLength 0", zero_total, std::nullopt, false, 2, false},
      {"reply stops before the processing unit", plain, 9 + 8 + 9 + 13 + 18, false, 2, false},
      {"full reply", plain, std::nullopt, false, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenRig rig(c.configuration);
    rig.cam->descriptor_reply_bytes = c.reply_bytes;
    rig.cam->stall_descriptors = c.stall;
    UVCController ctl(0x046D, 0x094D, 0x01110000, rig.bindings());
    EXPECT_EQ(ctl.open(), c.opened);
    EXPECT_EQ(rig.cam->requests().size(), c.requests);
    // Checked while the controller still exists, so a failed open must release what it acquired by
    // itself and not leave that to the destructor. A successful one keeps two references.
    EXPECT_EQ(rig.registry.references_held(), c.opened ? 2 : 0);
  }
}

}  // namespace
