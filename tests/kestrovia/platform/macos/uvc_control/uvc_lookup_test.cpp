// uniqueID reading, framework binding, the registry search and the controller's life, with
// the fake registry's reference counts as the oracle.
#include <gtest/gtest.h>

#include <memory>

#include "kestrovia/platform/macos/uvc_control/uvc_control.h"
#include "standin/iokit/fake_usb_registry.h"

namespace {

using namespace kestrovia::platform::macos::uvc_control;
using standin::iokit::FakeUSBRegistry;
using standin::iokit::FakeUVCDevice;
using standin::iokit::io_service_t;
using standin::iokit::usb_device_properties;

// Runs the lookup and controller code against a fake registry that serves as IOUSBHost, IOKit and
// CoreFoundation at once, which is why bindings_of passes one pointer three times. Tests add
// devices, then search with _find_service or open a UVCController, and compare references_held()
// with the ownership expected: one for a found service, two for an open controller, none after a
// failure or close. The registry has to outlive the bindings and controllers made from it, because
// they reach it through raw pointers.
Bindings bindings_of(FakeUSBRegistry& registry) { return {&registry, &registry, &registry}; }

std::shared_ptr<FakeUVCDevice> webcam() {
  return std::make_shared<FakeUVCDevice>(standin::iokit::typical_webcam());
}

// The packed number holds the location in bits 32 to 63, the vendor in bits 16 to 31 and the
// product in the low 16 bits. So 0x1110000046d094d splits into 0x01110000, 0x046D and 0x094D.
TEST(ParseUniqueID, ReadsPackedIdsOrNothing) {
  const UniqueIDParts brio{0x046D, 0x094D, 0x01110000};
  struct Case {
    std::optional<std::string> text;
    std::optional<UniqueIDParts> expected;
  };
  // The prefix is optional and takes either case, and surrounding blanks are ignored, but a sign,
  // a dash or a second prefix makes the whole text invalid. A short number is still accepted as
  // long as vendor and product are both nonzero, which leaves the location at 0. The 0xFFFFFFFF
  // row needs a location type that does not turn it into a negative number.
  const Case cases[] = {
      {"0x1110000046d094d", brio},
      {"  0X1110000046D094D \t", brio},
      {"1110000046d094d", brio},
      {"0x46d094d", UniqueIDParts{0x046D, 0x094D, 0}},
      {"0xffff0000000001110000046d094d", brio},  // only the low 64 bits count
      {"0xffffffff046d094d", UniqueIDParts{0x046D, 0x094D, 0xFFFFFFFF}},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"   ", std::nullopt},
      {"0x1110000-046d094d", std::nullopt},
      {"8A1C3F27-1B2E-4D6A-9F00-1234567890AB", std::nullopt},
      {"0x94d", std::nullopt},      // vendor 0
      {"0x46d0000", std::nullopt},  // product 0
      {"+0x46d094d", std::nullopt},
      {"0x0x46d094d", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("<none>"));
    EXPECT_EQ(parse_uid_vid_pid_location(c.text), c.expected);
    // Empty bindings are enough here: creating a controller depends on the text alone, and the
    // frameworks matter only once it is opened.
    EXPECT_EQ(UVCController::for_unique_id(c.text, {}) != nullptr, c.expected.has_value());
  }
  const auto ctl = UVCController::for_unique_id("0x46d094d", {});
  ASSERT_TRUE(ctl);
  EXPECT_EQ(ctl->location, 0);  // parsed, never none
  EXPECT_EQ(ctl->vid, 0x046D);
  EXPECT_EQ(ctl->pid, 0x094D);
}

// The host class binds on its own, while IOKit and CoreFoundation are useless without each other,
// so losing either one clears both. A loader that throws counts the same as one that returns null,
// and the exception must not leave bind_frameworks.
TEST(BindFrameworks, IOKitAndCoreFoundationBindTogetherOrNotAtAll) {
  FakeUSBRegistry registry;
  // One lambda can stand in for all three loaders because a registry pointer converts to each of
  // the interface types.
  auto give = [&registry] { return &registry; };
  struct Case {
    const char* name;
    FrameworkLoaders loaders;
    bool host, iokit;
  };
  // Loaders are listed as host class, IOKit, CoreFoundation. The throwing lambdas spell out their
  // return type because a body that only throws would otherwise be deduced as void.
  const Case cases[] = {
      {"all present", {give, give, give}, true, true},
      {"no IOUSBHost", {[] { return static_cast<standin::iokit::IOUSBHostDeviceClass*>(nullptr); }, give, give}, false,
       true},
      {"IOUSBHost throws", {[]() -> standin::iokit::IOUSBHostDeviceClass* { throw std::runtime_error("no bundle"); },
                            give, give},
       false, true},
      {"no CoreFoundation", {give, give, [] { return static_cast<standin::iokit::CoreFoundationLibrary*>(nullptr); }},
       true, false},
      {"CoreFoundation throws",
       {give, give, []() -> standin::iokit::CoreFoundationLibrary* { throw std::runtime_error("no symbol"); }}, true,
       false},
      {"no IOKit", {give, [] { return static_cast<standin::iokit::IOKitLibrary*>(nullptr); }, give}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bindings b = bind_frameworks(c.loaders);
    EXPECT_EQ(b.IOUSBHostDevice != nullptr, c.host);
    EXPECT_EQ(b._iokit != nullptr, c.iokit);
    // Compared with the iokit flag on purpose: in the "no IOKit" row the CoreFoundation loader
    // succeeds, and its result still has to be dropped.
    EXPECT_EQ(b._cf != nullptr, c.iokit);
  }
}

// Holds only on a host where the real frameworks cannot be loaded, so this test does not pass on a
// Mac that has them. The ids are valid, so the failure comes from the missing bindings, and
// close() after a failed open() has to be harmless.
TEST(BindFrameworks, ThisHostHasNoFrameworksAndOpenFailsQuietly) {
  const Bindings& b = module_bindings();
  EXPECT_EQ(b.IOUSBHostDevice, nullptr);
  EXPECT_EQ(b._iokit, nullptr);
  UVCController ctl(0x046D, 0x094D, 0x01110000);
  EXPECT_FALSE(ctl.open());
  ctl.close();
  EXPECT_EQ(ctl._service, 0u);
}

// Devices in registry order, each (vendor, product, location); index of the one expected.
struct SearchCase {
  const char* name;
  std::vector<standin::iokit::FakeProperties> devices;
  // No value means no location was asked for, while 0 means the identifier carried none. The
  // search treats the two differently when a device really sits at 0.
  std::optional<long long> location;
  int expected;  // index into devices, -1 for none
};

// A nonzero location must match exactly, or nothing is returned. Without a location the first
// device with the right vendor and product wins. Location 0 prefers a device at 0 and otherwise
// falls back to that first match: with devices at 0x02220000 and 0 the second is chosen, with
// 0x02220000 and 0x03330000 the first.
TEST(FindService, ChoosesTheRightDeviceAndReleasesEveryOther) {
  const long long V = 0x046D, P = 0x094D;
  const SearchCase cases[] = {
      {"only device", {usb_device_properties(V, P, 0x01110000)}, 0x01110000, 0},
      {"located one second", {usb_device_properties(V, P, 0x02220000), usb_device_properties(V, P, 0x01110000)},
       0x01110000, 1},
      {"located one first", {usb_device_properties(V, P, 0x01110000), usb_device_properties(V, P, 0x02220000)},
       0x01110000, 0},
      // A different webcam of the same model is never taken for the located one.
      {"location matches none", {usb_device_properties(V, P, 0x02220000), usb_device_properties(V, P, 0x03330000)},
       0x01110000, -1},
      {"moved single camera", {usb_device_properties(V, P, 0x02220000)}, 0x01110000, -1},
      {"no location asked", {usb_device_properties(V, P, 0x02220000), usb_device_properties(V, P, 0x01110000)},
       std::nullopt, 0},
      {"identifier without location", {usb_device_properties(V, P, 0x02220000), usb_device_properties(V, P, 0x03330000)},
       0, 0},
      {"identifier without location, device at 0",
       {usb_device_properties(V, P, 0x02220000), usb_device_properties(V, P, 0)}, 0, 1},
      {"other models only", {usb_device_properties(V, 0x0825, 0x01110000), usb_device_properties(0x05AC, P, 0x01110000)},
       0x01110000, -1},
      {"vendor as text", {{{"idVendor", std::string("046d")}, {"idProduct", P}, {"locationID", 0x01110000LL}}},
       0x01110000, -1},
      {"missing location property", {{{"idVendor", V}, {"idProduct", P}}}, 0x01110000, -1},
      {"empty registry", {}, 0x01110000, -1},
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUSBRegistry registry;
    std::vector<io_service_t> handles;
    // Its ids and location equal the wanted ones, so a search that ignored the service class would
    // return it, most visibly in the "empty registry" row.
    registry.add_service("IOUSBInterface", usb_device_properties(V, P, 0x01110000));  // not a device
    // Handles are stored in the order of the device list, so the expected index works for both.
    for (const auto& props : c.devices) handles.push_back(registry.add_device(props));
    const io_service_t found = _find_service(bindings_of(registry), static_cast<int>(V), static_cast<int>(P), c.location);
    EXPECT_EQ(found, c.expected < 0 ? 0u : handles[static_cast<std::size_t>(c.expected)]);
    // The caller owns one reference to the result. Anything above that is a device the search
    // looked at, or kept as a fallback, and did not release.
    EXPECT_EQ(registry.references_held(), c.expected < 0 ? 0 : 1);
    if (found) {
      EXPECT_EQ(registry.service_references(found), 1);
    }
    // The streamed front() is evaluated only when the check fails, so it is never called on an
    // empty list.
    EXPECT_TRUE(registry.faults().empty()) << registry.faults().front();
  }
}

// Properties are read in the order vendor, product, location, and a device is dropped at its first
// mismatch. That gives one read for the wrong vendor, two for the wrong product and three for the
// match. The fourth device adds none because the search has already ended.
TEST(FindService, ReadsOnlyThePropertiesItNeedsAndStopsAtTheFullMatch) {
  FakeUSBRegistry registry;
  const io_service_t other_vendor = registry.add_device(usb_device_properties(0x05AC, 0x094D, 1));
  const io_service_t other_product = registry.add_device(usb_device_properties(0x046D, 0x0825, 1));
  const io_service_t wanted = registry.add_device(usb_device_properties(0x046D, 0x094D, 1));
  registry.add_device(usb_device_properties(0x046D, 0x094D, 2));
  EXPECT_EQ(_find_service(bindings_of(registry), 0x046D, 0x094D, 1), wanted);
  // Builds the same "handle:property" text as the registry's read log, with the handle in hex.
  auto key = [](io_service_t s, const char* k) {
    char t[32];
    std::snprintf(t, sizeof t, "0x%x:%s", s, k);
    return std::string(t);
  };
  const std::vector<std::string> expected{key(other_vendor, "idVendor"), key(other_product, "idVendor"),
                                          key(other_product, "idProduct"), key(wanted, "idVendor"),
                                          key(wanted, "idProduct"), key(wanted, "locationID")};
  EXPECT_EQ(registry.property_reads(), expected);

  FakeUSBRegistry unlocated;
  const io_service_t first = unlocated.add_device(usb_device_properties(0x046D, 0x094D, 7));
  EXPECT_EQ(_find_service(bindings_of(unlocated), 0x046D, 0x094D), first);
  EXPECT_EQ(unlocated.property_reads().size(), 2u);  // no locationID read without a location
  // The found service belongs to the caller, so the test gives the reference back itself.
  unlocated.IOObjectRelease(first);
}

TEST(FindService, AFailedSearchGivesNothingAndLeaksNothing) {
  FakeUSBRegistry registry;
  registry.add_device(usb_device_properties(0x046D, 0x094D, 1));
  // The device that was added would match, so the 0 below can only come from the failed status and
  // not from an empty search.
  registry.matching_status = standin::iokit::kIOReturnNotResponding;
  EXPECT_EQ(_find_service(bindings_of(registry), 0x046D, 0x094D, 1), 0u);
  EXPECT_EQ(registry.references_held(), 0);  // the matching dictionary was consumed
  EXPECT_TRUE(registry.faults().empty());
}

// The failing rows stop open() at different depths, and each must undo whatever was acquired up to
// that point. The last row is the deepest, since it fails while the descriptors are being read.
TEST(ControllerLifecycle, EveryOpenOutcomeHoldsExactlyWhatItShould) {
  struct Case {
    const char* name;
    bool device_present, no_host_class, fail_creation, stall_descriptors;
    bool opened;
  };
  const Case cases[] = {
      {"opens", true, false, false, false, true},
      {"no such device", false, false, false, false, false},
      {"no IOUSBHost", true, true, false, false, false},
      {"device object refused", true, false, true, false, false},
      {"descriptor walk fails", true, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUSBRegistry registry;
    auto cam = webcam();
    cam->stall_descriptors = c.stall_descriptors;
    registry.fail_device_creation = c.fail_creation;
    io_service_t service = 0;
    if (c.device_present) service = registry.add_device(usb_device_properties(0x046D, 0x094D, 0x01110000), cam);
    Bindings b = bindings_of(registry);
    // Only the host class is cleared. IOKit stays usable, so the absence of a search further down
    // shows that open() checks the class first.
    if (c.no_host_class) b.IOUSBHostDevice = nullptr;
    {
      // The inner scope makes the destructor run before the last count, which would expose a
      // release repeated after close().
      UVCController ctl(0x046D, 0x094D, 0x01110000, b);
      EXPECT_EQ(ctl.open(), c.opened);
      if (c.opened) {
        EXPECT_EQ(ctl._service, service);
        EXPECT_TRUE(ctl._dev);
        EXPECT_EQ(registry.service_references(service), 2);  // the controller's and the device object's
        EXPECT_EQ(registry.references_held(), 2);
      } else {
        EXPECT_EQ(ctl._service, 0u);
        EXPECT_FALSE(ctl._dev);
        EXPECT_EQ(registry.references_held(), 0);
      }
      if (c.no_host_class) {
        EXPECT_EQ(registry.matching_searches(), 0);
      }
      ctl.close();
      // The second call must do nothing, since releasing again would drop a reference the
      // controller no longer owns.
      ctl.close();
      EXPECT_EQ(ctl._service, 0u);
      EXPECT_FALSE(ctl._dev);
      EXPECT_EQ(registry.references_held(), 0);
    }
    EXPECT_EQ(registry.references_held(), 0);
    EXPECT_TRUE(registry.faults().empty()) << registry.faults().front();
  }
}

TEST(ControllerLifecycle, CloseDropsTheDeviceBeforeTheServiceAndKeepsTheEntities) {
  FakeUSBRegistry registry;
  const io_service_t service = registry.add_device(usb_device_properties(0x046D, 0x094D, 0x01110000), webcam());
  char handle[16];
  std::snprintf(handle, sizeof handle, "0x%x", service);
  UVCController ctl(0x046D, 0x094D, 0x01110000, bindings_of(registry));
  ASSERT_TRUE(ctl.open());
  // Remembers how many events open() produced, so that only those from close() are compared.
  const auto before = registry.events().size();
  ctl.close();
  const std::vector<std::string> tail(registry.events().begin() + static_cast<std::ptrdiff_t>(before),
                                      registry.events().end());
  EXPECT_EQ(tail, (std::vector<std::string>{std::string("device ") + handle + " released",
                                            std::string("IOObjectRelease ") + handle}));
  // The ids found by open() outlive close(). Interface 0 is a real value here and differs from an
  // empty one.
  EXPECT_EQ(ctl.vc_interface, 0);
  EXPECT_EQ(ctl.camera_terminal_id, 1);
  EXPECT_EQ(ctl.processing_unit_id, 2);
  // A controller going out of scope while open releases what it holds.
  {
    UVCController scoped(0x046D, 0x094D, 0x01110000, bindings_of(registry));
    ASSERT_TRUE(scoped.open());
  }
  EXPECT_EQ(registry.references_held(), 0);
  EXPECT_TRUE(registry.faults().empty());
}

TEST(ControllerLifecycle, OpenPrintsItsReasonOnlyWhileDebugging) {
  FakeUSBRegistry registry;
  // The registry has no devices, so open() gets as far as the search and fails there.
  UVCController ctl(0x46D, 0x94D, 0x01110000, bindings_of(registry));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(ctl.open());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  _debug_enabled = true;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(ctl.open());
  // The flag is global, so it is switched off again before later tests run. The ids in the message
  // are padded to four hex digits: 0x46D prints as 0x046d.
  _debug_enabled = false;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "UVCController.open() - no USB service for 0x046d:0x094d\n");
}

}  // namespace
