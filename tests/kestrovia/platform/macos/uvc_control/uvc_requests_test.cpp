// The control requests: setup fields, payload encoding, failures and the auto-exposure mode
// fallback, against a fake webcam that logs every transfer.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>

#include "kestrovia/platform/macos/uvc_control/uvc_control.h"
#include "standin/iokit/fake_usb_registry.h"

namespace {

using namespace kestrovia::platform::macos::uvc_control;
using standin::iokit::FakeUVCControl;
using standin::usb::Bytes;

// Sends control requests through an open controller to a fake webcam and checks the transfers the
// webcam logged. Each Rig plugs in the camera, opens the controller and empties the log, so
// transfers() counts only what the test itself caused. Tests change the camera through the shared
// cam pointer, often to make it stall, shorten replies or store another value. The registry is
// declared before ctl, so it exists when ctl takes its address and is still alive when ctl is
// destroyed.
struct Rig {
  standin::iokit::FakeUSBRegistry registry;
  std::shared_ptr<standin::iokit::FakeUVCDevice> cam =
      std::make_shared<standin::iokit::FakeUVCDevice>(standin::iokit::typical_webcam());
  UVCController ctl;
  // The controller only receives the ids and bindings here. The device is looked up in open(), so
  // it has to be registered before that call.
  Rig() : ctl(0x046D, 0x094D, 0x01110000, Bindings{&registry, &registry, &registry}) {
    registry.add_device(standin::iokit::usb_device_properties(0x046D, 0x094D, 0x01110000), cam);
    // Extra controls for width and signedness cases.
    cam->add_control(2, 0x03, FakeUVCControl::with(2, 0x1234, 0, 0xFFFF));
    // The fatal gtest assertions cannot be used in a constructor, so a throw ends the test instead
    // of letting it run on a closed controller.
    if (!ctl.open()) throw std::runtime_error("fake webcam did not open");
    cam->clear_requests();
  }
  std::size_t transfers() const { return cam->requests().size(); }
};

// A width is a byte count and a signed flag. Pairs not in the table fall back to two unsigned
// bytes, and the entity is compared exactly: "CT" misses the "ct" entry, and the auto white
// balance selector is known only for "pu".
TEST(ControlTable, WidthFollowsTheSelectorAndEntityPair) {
  struct Case {
    int cs;
    const char* entity;
    ControlWidth width;
  };
  const Case cases[] = {
      {CT_AE_MODE, "ct", {1, false}},     {PU_BRIGHTNESS, "pu", {2, true}},   {CT_EXPOSURE_ABS, "ct", {4, false}},
      {PU_GAIN, "pu", {2, false}},        {PU_WB_TEMP, "pu", {2, false}},     {PU_WB_TEMP_AUTO, "pu", {1, false}},
      {0x03, "pu", {2, false}},           {CT_AE_MODE, "CT", {2, false}},     {PU_WB_TEMP_AUTO, "ct", {2, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cs) + c.entity);
    EXPECT_EQ(UVCController::_spec(c.cs, c.entity), c.width);
  }
}

TEST(ControlRequests, SetupFieldsAndLittleEndianPayloads) {
  struct Case {
    int cs;
    const char* entity;
    double value;
    std::uint16_t wValue, wIndex, wLength;
    Bytes payload;
  };
  // The selector goes in the high byte of wValue and the entity id in the high byte of wIndex,
  // above interface 0. Fractions are cut off before encoding: 333.9 becomes 333, which is 0x014D
  // and is sent as 4D 01 00 00. Negative values use two's complement, so -1 in two bytes is FF FF.
  const Case cases[] = {
      {CT_EXPOSURE_ABS, "ct", 500, 0x0400, 0x0100, 4, {0xF4, 0x01, 0x00, 0x00}},
      {CT_EXPOSURE_ABS, "ct", 333.9, 0x0400, 0x0100, 4, {0x4D, 0x01, 0x00, 0x00}},
      {CT_AE_MODE, "ct", AE_MANUAL, 0x0200, 0x0100, 1, {0x01}},
      {PU_GAIN, "pu", 200, 0x0400, 0x0200, 2, {0xC8, 0x00}},
      {PU_BRIGHTNESS, "pu", -1, 0x0200, 0x0200, 2, {0xFF, 0xFF}},
      {PU_BRIGHTNESS, "pu", -32768, 0x0200, 0x0200, 2, {0x00, 0x80}},
      {PU_WB_TEMP, "pu", 5000, 0x0A00, 0x0200, 2, {0x88, 0x13}},
      {PU_WB_TEMP_AUTO, "pu", 0, 0x0B00, 0x0200, 1, {0x00}},
      {0x03, "pu", 0xABCD, 0x0300, 0x0200, 2, {0xCD, 0xAB}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cs) + c.entity + " " + std::to_string(c.value));
    Rig rig;
    rig.ctl.set(c.cs, c.entity, c.value);
    rig.ctl.get(c.cs, c.entity, GET_MAX);
    // Fatal, because the next lines index both entries.
    ASSERT_EQ(rig.transfers(), 2u);
    const auto& set = rig.cam->requests()[0];
    const auto& get = rig.cam->requests()[1];
    EXPECT_EQ(set.setup.bmRequestType, 0x21);
    EXPECT_EQ(set.setup.bRequest, 0x01);
    EXPECT_EQ(get.setup.bmRequestType, 0xA1);
    EXPECT_EQ(get.setup.bRequest, 0x83);
    // A read addresses the control exactly as a write does and asks for its full width, so only
    // the request type and code differ between the two.
    for (const auto* r : {&set, &get}) {
      EXPECT_EQ(r->setup.wValue, c.wValue);
      EXPECT_EQ(r->setup.wIndex, c.wIndex);
      EXPECT_EQ(r->setup.wLength, c.wLength);
    }
    EXPECT_EQ(set.sent, c.payload);
  }
}

TEST(ControlRequests, RepliesDecodeByWidthAndSign) {
  struct Case {
    int cs;
    const char* entity;
    long long stored;
    long long read;
  };
  // The same bits read differently by control: 0xFFFF is -1 for signed brightness and 65535 for
  // unsigned gain. The 0xFFFFFFFF row also shows that the result type must be wider than 32 bits.
  const Case cases[] = {
      {PU_BRIGHTNESS, "pu", 0xFFFF, -1},  {PU_GAIN, "pu", 0xFFFF, 65535},     {CT_EXPOSURE_ABS, "ct", 0x01F4, 500},
      {PU_BRIGHTNESS, "pu", 0x8000, -32768}, {CT_EXPOSURE_ABS, "ct", 0xFFFFFFFF, 4294967295LL},
      {CT_AE_MODE, "ct", 0x08, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cs) + c.entity);
    Rig rig;
    // The typical webcam has its camera terminal at id 1 and its processing unit at id 2.
    const std::uint8_t entity = c.entity[0] == 'p' ? 2 : 1;
    FakeUVCControl& control = rig.cam->control(entity, static_cast<std::uint8_t>(c.cs));
    control.is_signed = false;  // the device stores raw bits
    control.max = 0xFFFFFFFF;
    control.cur = c.stored;
    EXPECT_EQ(rig.ctl.get(c.cs, c.entity), c.read);
  }
}

TEST(ControlRequests, ValuesThatDoNotFitAreRefusedBeforeAnythingIsSent) {
  struct Case {
    int cs;
    const char* entity;
    double value;
  };
  // The finite rows lie outside the control's range: two signed bytes end at 32767 and -32768, and
  // four unsigned bytes end at 4294967295. NaN and infinity have no integer form and are refused
  // with the same exception.
  const Case cases[] = {
      {PU_GAIN, "pu", -1},          {CT_EXPOSURE_ABS, "ct", 4294967296.0}, {PU_WB_TEMP_AUTO, "pu", 256},
      {CT_AE_MODE, "ct", 300},      {PU_BRIGHTNESS, "pu", 32768},          {PU_BRIGHTNESS, "pu", -32769},
      {PU_GAIN, "pu", std::nan("")}, {PU_GAIN, "pu", INFINITY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cs) + c.entity + " " + std::to_string(c.value));
    Rig rig;
    EXPECT_THROW(rig.ctl.set(c.cs, c.entity, c.value), std::overflow_error);
    EXPECT_EQ(rig.transfers(), 0u);
  }
  Rig rig;
  // The refusal also passes through set_ae_mode, which must neither swallow it nor try another
  // mode.
  EXPECT_THROW(rig.ctl.set_ae_mode(256), std::overflow_error);
  EXPECT_EQ(rig.transfers(), 0u);
  try {
    // The message quotes the value as the caller gave it, fraction included, and not the truncated
    // 32768.
    rig.ctl.set(PU_BRIGHTNESS, "pu", 32768.5);
    ADD_FAILURE() << "accepted";
  } catch (const std::overflow_error& error) {
    EXPECT_STREQ(error.what(), "UVCController.set() - value 32768.5 does not fit 2 signed byte(s) of control 0x02");
  }
  // Edges that fit are sent.
  EXPECT_TRUE(rig.ctl.set(PU_BRIGHTNESS, "pu", -0.9));  // truncates to 0
  // The fraction is dropped toward zero, so no negative value is left to encode.
  EXPECT_EQ(rig.cam->requests().back().sent, (Bytes{0x00, 0x00}));
}

TEST(ControlRequests, FailuresReadAsNothingAndNeverRaise) {
  struct Case {
    const char* name;
    void (*arrange)(Rig&);
    bool set_ok;
    std::size_t transfers;  // made by one get and one set
  };
  // The numbers in stalls are request codes: 0x81 reads the current value and 0x01 writes it. A
  // stalled or unplugged camera still logs both attempts, whereas a closed controller or a missing
  // id is caught before any transfer.
  const Case cases[] = {
      {"stalled", [](Rig& r) { r.cam->control(2, 0x04).stalls = {0x81, 0x01}; }, false, 2},
      {"unplugged", [](Rig& r) { r.cam->disconnected = true; }, false, 2},
      {"platform call raises", [](Rig& r) { r.cam->raises = true; }, false, 0},
      // A reply shorter than the control is not a value; writes are not affected.
      {"reply shorter than the control", [](Rig& r) { r.cam->control(2, 0x04).reply_bytes = 1; }, true, 2},
      {"empty reply", [](Rig& r) { r.cam->control(2, 0x04).reply_bytes = 0; }, true, 2},
      {"closed", [](Rig& r) { r.ctl.close(); }, false, 0},
      {"no processing unit", [](Rig& r) { r.ctl.processing_unit_id.reset(); }, false, 0},
      {"no interface", [](Rig& r) { r.ctl.vc_interface.reset(); }, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.arrange(rig);
    EXPECT_EQ(rig.ctl.get(PU_GAIN, "pu"), std::nullopt);
    // The write follows a read that failed on the same controller, so one failure must not block
    // the next request.
    EXPECT_EQ(rig.ctl.set(PU_GAIN, "pu", 100), c.set_ok);
    EXPECT_EQ(rig.transfers(), c.transfers);
  }
}

TEST(ControlRequests, WithoutACameraTerminalOnlyProcessingUnitRequestsGoOut) {
  Rig rig;
  rig.ctl.camera_terminal_id.reset();
  EXPECT_EQ(rig.ctl.get(CT_EXPOSURE_ABS, "ct"), std::nullopt);
  EXPECT_FALSE(rig.ctl.set(CT_EXPOSURE_ABS, "ct", 100));
  EXPECT_FALSE(rig.ctl.set_ae_mode(AE_MANUAL));
  EXPECT_EQ(rig.transfers(), 0u);
  // Processing unit requests depend only on their own id and the interface, so losing the camera
  // terminal leaves them working.
  EXPECT_EQ(rig.ctl.get(PU_GAIN, "pu"), 64);
  EXPECT_TRUE(rig.ctl.set_wb_auto(false));
  EXPECT_EQ(rig.cam->control(2, 0x0B).cur, 0);
}

// The current value is read first and decides the outcome. Without it there is no range and the
// limits are not requested. A missing limit only leaves its own field empty.
TEST(ControlRequests, RangeReadsCurrentThenMinimumAndMaximum) {
  Rig rig;
  EXPECT_EQ(rig.ctl.get_range(PU_GAIN, "pu"), (ControlRange{64, 0, 255}));
  EXPECT_EQ(rig.transfers(), 3u);

  rig.cam->control(2, 0x04).stalls = {0x82};
  EXPECT_EQ(rig.ctl.get_range(PU_GAIN, "pu"), (ControlRange{64, std::nullopt, 255}));

  rig.cam->clear_requests();
  // Assigning replaces the earlier set, so the minimum no longer stalls and only the current value
  // does.
  rig.cam->control(2, 0x04).stalls = {0x81};
  EXPECT_EQ(rig.ctl.get_range(PU_GAIN, "pu"), std::nullopt);
  EXPECT_EQ(rig.transfers(), 1u);
}

TEST(AutoExposureMode, FallsBackToShutterPriorityOnlyForManual) {
  struct Case {
    const char* name;
    int mode;
    // The mode values the camera takes; writing any other one fails.
    std::set<long long> accepted;
    // Maps a written mode to the one the camera really keeps, which imitates a camera that reports
    // success but ignores the choice.
    std::map<long long, long long> stored_as;
    bool result;
    std::vector<std::uint8_t> requests;  // bRequest of each transfer
    long long final_mode;
  };
  // Each accepted write (0x01) is checked by reading the mode back (0x81), and a rejected write is
  // not read. In the third row 1 is written but 8 comes back, so 4 is tried, reads back as 4 and
  // counts as success. Modes other than manual get a single attempt.
  const Case cases[] = {
      {"manual accepted", AE_MANUAL, {1, 8}, {}, true, {0x01, 0x81}, 1},
      {"manual rejected, shutter accepted", AE_MANUAL, {4, 8}, {}, true, {0x01, 0x01, 0x81}, 4},
      {"manual reads back aperture", AE_MANUAL, {1, 4, 8}, {{1, 8}}, true, {0x01, 0x81, 0x01, 0x81}, 4},
      {"manual and shutter rejected", AE_MANUAL, {8}, {}, false, {0x01, 0x01}, 8},
      {"shutter reads back aperture", AE_MANUAL, {1, 4, 8}, {{1, 8}, {4, 8}}, false, {0x01, 0x81, 0x01, 0x81}, 8},
      {"auto on an aperture-only camera", AE_AUTO, {8}, {}, false, {0x01}, 8},
      {"aperture priority", AE_APERTURE_PRIORITY, {1, 8}, {}, true, {0x01, 0x81}, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    FakeUVCControl& ae = rig.cam->control(1, 0x02);
    ae.accepted = c.accepted;
    ae.stored_as = c.stored_as;
    EXPECT_EQ(rig.ctl.set_ae_mode(c.mode), c.result);
    std::vector<std::uint8_t> seen;
    for (const auto& r : rig.cam->requests()) seen.push_back(r.setup.bRequest);
    EXPECT_EQ(seen, c.requests);
    // Checked on the camera itself, because the returned flag does not say which of the two modes
    // was set.
    EXPECT_EQ(ae.cur, c.final_mode);
  }
}

TEST(AutoExposureMode, WhiteBalanceAutoWritesOneOrZero) {
  Rig rig;
  EXPECT_TRUE(rig.ctl.set_wb_auto(false));
  // The write is the last transfer logged, so unlike the exposure mode, white balance is not read
  // back.
  EXPECT_EQ(rig.cam->requests().back().sent, (Bytes{0x00}));
  EXPECT_TRUE(rig.ctl.set_wb_auto(true));
  EXPECT_EQ(rig.cam->requests().back().sent, (Bytes{0x01}));
  rig.cam->control(2, 0x0B).stalls = {0x01};
  EXPECT_FALSE(rig.ctl.set_wb_auto(false));
}

}  // namespace
