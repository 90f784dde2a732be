// The device profile, the OS version test, the window and the class registry, inside one process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/device/device_profile.h"
#include "platform/uikit/ui_application.h"
#include "platform/uikit/ui_kit.h"
#include "tests/support/printable.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_container.h"

namespace {

// Sets an environment variable for one scope and restores it after.
class ScopedEnv {
 public:
  // A null value removes the variable for the scope, which lets a test ask for the default even
  // when the caller's environment sets it.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv runs, since the pointer from getenv may not survive a
    // change to the environment.
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // A variable that did not exist before is removed again rather than left empty, so later tests
  // see the environment they would have seen without this object.
  ~ScopedEnv() {
    if (previous_)
      ::setenv(name_, previous_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive this object, because the destructor uses it
  // again.
  const char* name_;
  // Empty means the variable was not set, which is different from being set to an empty string.
  std::optional<std::string> previous_;
};

struct VersionCase {
  const char* text;
  // nullopt marks a text the parser must refuse.
  std::optional<NSOperatingSystemVersion> expected;
};
// The brackets make an empty text or one with a space at its edge visible in the test's name.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << '[' << Printable(c.text) << ']'; }

class VersionParsing : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionParsing, ParsesOnlyDottedDecimalVersions) {
  const VersionCase& c = GetParam();
  EXPECT_EQ(DeviceParseOperatingSystemVersion(c.text), c.expected) << '"' << c.text << '"';
}

// One to three decimal parts are accepted and missing ones become 0, so "17" gives 17.0.0. Leading
// zeros do not mean octal: "013.02" is 13.2.0. Signs, spaces, empty parts and a trailing newline
// are refused rather than trimmed, and 9999 passes as a part where 99999 does not.
INSTANTIATE_TEST_SUITE_P(Table, VersionParsing,
                         ::testing::Values(VersionCase{"12.4", NSOperatingSystemVersion{12, 4, 0}},
                                           VersionCase{"17", NSOperatingSystemVersion{17, 0, 0}},
                                           VersionCase{"16.4.1", NSOperatingSystemVersion{16, 4, 1}},
                                           VersionCase{"013.02", NSOperatingSystemVersion{13, 2, 0}},
                                           VersionCase{"9999.0", NSOperatingSystemVersion{9999, 0, 0}},
                                           VersionCase{"", std::nullopt}, VersionCase{"abc", std::nullopt},
                                           VersionCase{"12.", std::nullopt}, VersionCase{".4", std::nullopt},
                                           VersionCase{"12..4", std::nullopt}, VersionCase{"12.4.1.2", std::nullopt},
                                           VersionCase{"-12.4", std::nullopt}, VersionCase{"+12", std::nullopt},
                                           VersionCase{" 12.4", std::nullopt}, VersionCase{"12.4 ", std::nullopt},
                                           VersionCase{"12,4", std::nullopt}, VersionCase{"12.x", std::nullopt},
                                           VersionCase{"99999", std::nullopt}, VersionCase{"12.4\n", std::nullopt}));

struct BoundsCase {
  const char* text;
  std::optional<CGRect> expected;
};
void PrintTo(const BoundsCase& c, std::ostream* os) { *os << '[' << Printable(c.text) << ']'; }

class BoundsParsing : public ::testing::TestWithParam<BoundsCase> {};

TEST_P(BoundsParsing, ParsesOnlyPositiveWidthByHeight) {
  const BoundsCase& c = GetParam();
  EXPECT_EQ(DeviceParseScreenBounds(c.text), c.expected) << '"' << c.text << '"';
}

// Both sides must be positive whole numbers joined by a lower-case x, and the origin is 0,0 in
// each accepted case. The upper edge lies between 99999, accepted, and 100000, refused.
INSTANTIATE_TEST_SUITE_P(Table, BoundsParsing,
                         ::testing::Values(BoundsCase{"390x844", CGRect{0, 0, 390, 844}},
                                           BoundsCase{"1x1", CGRect{0, 0, 1, 1}},
                                           BoundsCase{"1024x768", CGRect{0, 0, 1024, 768}},
                                           BoundsCase{"99999x99999", CGRect{0, 0, 99999, 99999}},
                                           BoundsCase{"", std::nullopt}, BoundsCase{"390", std::nullopt},
                                           BoundsCase{"390x", std::nullopt}, BoundsCase{"x844", std::nullopt},
                                           BoundsCase{"0x844", std::nullopt}, BoundsCase{"390x0", std::nullopt},
                                           BoundsCase{"390X844", std::nullopt}, BoundsCase{"390*844", std::nullopt},
                                           BoundsCase{"-390x844", std::nullopt}, BoundsCase{"390.5x844", std::nullopt},
                                           BoundsCase{"390x844x2", std::nullopt}, BoundsCase{"390 x 844", std::nullopt},
                                           BoundsCase{"100000x844", std::nullopt}));

struct AtLeastCase {
  const char* profile;  // TAVREL_OS_VERSION, or null for the default
  int major;
  int minor;
  bool expected;
};
// The null test comes first because Printable takes a string_view, which must not be built from a
// null pointer.
void PrintTo(const AtLeastCase& c, std::ostream* os) {
  *os << (c.profile ? Printable(c.profile) : std::string("default")) << " at least " << c.major << "." << c.minor;
}

class OperatingSystemVersionTest : public ::testing::TestWithParam<AtLeastCase> {};

TEST_P(OperatingSystemVersionTest, ComparesWithTheProfilesVersion) {
  const AtLeastCase& c = GetParam();
  // The variable must be set before the version is asked for, and it goes back to its former value
  // when the case ends.
  ScopedEnv env(kDeviceOSVersionVariable, c.profile);
  EXPECT_EQ(isOperatingSystemAtLeast(c.major, c.minor), c.expected)
      << (c.profile ? c.profile : "default") << " at least " << c.major << "." << c.minor;
}

// The major number decides first, so 12.9.9 is below 13.0 despite its larger minor. The patch
// number does not get in the way: 13.0.1 is at least 13.0. An empty variable counts like an unset
// one and gives 17.0.
INSTANTIATE_TEST_SUITE_P(Table, OperatingSystemVersionTest,
                         ::testing::Values(AtLeastCase{"12.4", 13, 0, false}, AtLeastCase{"12.4", 12, 0, true},
                                           AtLeastCase{"12.4", 12, 4, true}, AtLeastCase{"12.4", 12, 5, false},
                                           AtLeastCase{"13.0", 13, 0, true}, AtLeastCase{"13", 13, 0, true},
                                           AtLeastCase{"12.9.9", 13, 0, false}, AtLeastCase{"13.0.1", 13, 0, true},
                                           AtLeastCase{"13.0", 13, 1, false}, AtLeastCase{nullptr, 17, 0, true},
                                           AtLeastCase{nullptr, 17, 1, false}, AtLeastCase{"", 17, 0, true},
                                           // An invalid value falls back to the default, 17.0.
                                           AtLeastCase{"twelve", 13, 0, true}, AtLeastCase{"twelve", 18, 0, false}));

// Both blocks run in one process, so the second also shows that the bounds follow a change of the
// environment and are not fixed by the first reading.
TEST(DeviceProfileTest, ScreenBoundsComeFromTheProfileWithAPhoneSizedDefault) {
  {
    ScopedEnv env(kDeviceScreenBoundsVariable, nullptr);
    EXPECT_EQ(UIScreen::mainScreen().bounds(), (CGRect{0, 0, 390, 844}));
  }
  {
    ScopedEnv env(kDeviceScreenBoundsVariable, "1024x768");
    EXPECT_EQ(UIScreen::mainScreen().bounds(), (CGRect{0, 0, 1024, 768}));
  }
}

TEST(DeviceProfileTest, InvalidValuesAreLoggedOnceEscapedAndReplacedByTheDefault) {
  // A value is logged once in the life of the process: values of each run's own keep the test true
  // when it is repeated, or when another test has read the profile first.
  static int run = 0;
  std::string tag = std::to_string(++run);
  // The newline is the point of this value: written raw, it would start a second log line that
  // looks like a message of JsBundleUpdate.
  std::string badVersion = "12.4\nJsBundleUpdate: forged " + tag;
  std::string badBounds = "wide" + tag;
  ScopedEnv version(kDeviceOSVersionVariable, badVersion.c_str());
  ScopedEnv bounds(kDeviceScreenBoundsVariable, badBounds.c_str());
  // Capturing starts before the first reading, since that is the one that logs.
  StderrCapture capture;
  DeviceProfile first = DeviceProfile::current();
  // A second reading of the same bad values must give the defaults again but add nothing to the
  // log.
  DeviceProfile second = DeviceProfile::current();
  std::string log = capture.finish();
  EXPECT_EQ(first.operatingSystemVersion, kDefaultOperatingSystemVersion);
  EXPECT_EQ(first.screenBounds, kDefaultScreenBounds);
  EXPECT_EQ(second.operatingSystemVersion, kDefaultOperatingSystemVersion);
  // The whole log is compared, so this also fixes the order, version before bounds, and exactly
  // one line for each variable. The newline in the value appears as a backslash and an n.
  EXPECT_EQ(log, "DeviceProfile: TAVREL_OS_VERSION=\"12.4\\nJsBundleUpdate: forged " + tag +
                     "\" is not a version like 12.4; using 17.0\n"
                     "DeviceProfile: TAVREL_SCREEN_BOUNDS=\"wide" +
                     tag + "\" is not a size like 390x844; using 390x844\n");
}

// A null colour leaves the view's background unset, which is a different state from a controller
// without that view and from a window without a controller.
std::shared_ptr<UIViewController> controllerWithColour(std::shared_ptr<UIColor> colour) {
  auto view = std::make_shared<UIView>();
  if (colour) view->setBackgroundColor(std::move(colour));
  auto controller = std::make_shared<UIViewController>();
  controller->setView(view);
  return controller;
}

struct WindowCase {
  CGRect frame;
  std::shared_ptr<UIColor> colour;
  // False leaves the window without a root view controller; the log must say "background none"
  // then too, just as for a view without a colour.
  bool withController;
  // Given without the final newline, which the test adds.
  const char* line;
};
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.line; }

class WindowLog : public ::testing::TestWithParam<WindowCase> {};

TEST_P(WindowLog, MakeKeyAndVisibleLogsFrameAndRootViewColour) {
  const WindowCase& c = GetParam();
  UIWindow window(c.frame);
  if (c.withController) window.setRootViewController(controllerWithColour(c.colour));
  // Started after the window is set up, so the comparison covers only what makeKeyAndVisible
  // writes.
  StderrCapture capture;
  window.makeKeyAndVisible();
  EXPECT_EQ(capture.finish(), std::string(c.line) + "\n");
}

// Frame numbers are printed without needless decimals: 390 stays "390", while 320.5 keeps its
// fraction and -20 its sign.
INSTANTIATE_TEST_SUITE_P(
    Table, WindowLog,
    ::testing::Values(
        WindowCase{{0, 0, 390, 844},
                   UIColor::whiteColor(),
                   true,
                   "UIWindow: key and visible, frame 0 0 390 844, background white"},
        WindowCase{{0, 0, 1024, 768},
                   UIColor::systemBackgroundColor(),
                   true,
                   "UIWindow: key and visible, frame 0 0 1024 768, background systemBackgroundColor"},
        WindowCase{
            {10, -20, 320.5, 480}, nullptr, true, "UIWindow: key and visible, frame 10 -20 320.5 480, background none"},
        WindowCase{{0, 0, 390, 844}, nullptr, false, "UIWindow: key and visible, frame 0 0 390 844, background none"}));

TEST(WindowTest, TheLastWindowMadeKeyIsTheApplicationsKeyWindowUntilItGoes) {
  UIApplication& app = UIApplication::sharedApplication();
  // Keeps the windows' log lines out of the test output; its content is not examined.
  StderrCapture quiet;
  auto first = std::make_unique<UIWindow>(CGRect{0, 0, 390, 844});
  auto second = std::make_unique<UIWindow>(CGRect{0, 0, 390, 844});
  EXPECT_FALSE(first->isKeyWindow());
  first->makeKeyAndVisible();
  EXPECT_EQ(app.keyWindow(), first.get());
  EXPECT_TRUE(first->isKeyWindow());
  second->makeKeyAndVisible();
  EXPECT_EQ(app.keyWindow(), second.get());
  EXPECT_FALSE(first->isKeyWindow());
  EXPECT_TRUE(second->isKeyWindow());
  // Destroying a window that is no longer key must leave the current key window alone.
  first.reset();
  EXPECT_EQ(app.keyWindow(), second.get());
  // Destroying the key window must clear the application's pointer; otherwise keyWindow() would
  // return the address of a dead object.
  second.reset();
  EXPECT_EQ(app.keyWindow(), nullptr);
}

TEST(ColourTest, NamesAreTheOnesTheWindowLogShows) {
  EXPECT_EQ(UIColor::systemBackgroundColor()->name(), "systemBackgroundColor");
  EXPECT_EQ(UIColor::whiteColor()->name(), "white");
}

struct MaskCase {
  UIInterfaceOrientationMask mask;
  const char* names;
};
void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.mask; }

class MaskNames : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskNames, ListsTheOrientationsInAFixedOrder) {
  EXPECT_EQ(UIInterfaceOrientationMaskNames(GetParam().mask), GetParam().names);
}

// Names follow the fixed order of the first case, not the order in which a mask is written:
// landscape-left | portrait gives "portrait,landscape-left". A mask with no known orientation
// gives an empty text.
INSTANTIATE_TEST_SUITE_P(
    Table, MaskNames,
    ::testing::Values(MaskCase{UIInterfaceOrientationMaskAll,
                               "portrait,portrait-upside-down,landscape-left,landscape-right"},
                      MaskCase{UIInterfaceOrientationMaskPortrait, "portrait"},
                      MaskCase{UIInterfaceOrientationMaskLandscape, "landscape-left,landscape-right"},
                      MaskCase{UIInterfaceOrientationMaskLandscapeRight, "landscape-right"},
                      MaskCase{UIInterfaceOrientationMaskLandscapeLeft | UIInterfaceOrientationMaskPortrait,
                               "portrait,landscape-left"},
                      MaskCase{0, ""},
                      // Bit 0 (the platform's "unknown") names no orientation.
                      MaskCase{1, ""}));

// The smallest delegate that can be instantiated: its overrides only satisfy the interface, and
// the registry test calls none of them.
class Registered : public UIApplicationDelegate {
 public:
  // The default argument lets the class be made without arguments, and the value 7 lets the test
  // see that this constructor ran.
  explicit Registered(int tag = 7) : tag(tag) {}
  bool didFinishLaunchingWithOptions(UIApplication&, const std::optional<NSDictionary>&) override { return true; }
  bool openURL(UIApplication&, const NSURL&, const NSDictionary&) override { return false; }
  bool continueUserActivity(UIApplication&, const NSUserActivity&, const UIRestorationHandler&) override {
    return false;
  }
  UIInterfaceOrientationMask supportedInterfaceOrientationsForWindow(UIApplication&, UIWindow*) override { return 0; }
  int tag;
};
UI_REGISTER_DELEGATE_CLASS(Registered);

// Never passed to the registration macro, so it serves as the class whose name lookup must come
// back empty.
class NotRegistered {};

TEST(ClassRegistryTest, MakesARegisteredClassByTheNameNSStringFromClassGives) {
  EXPECT_EQ(NSStringFromClass<Registered>(), "Registered");
  std::unique_ptr<UIApplicationDelegate> made = ui_class_registry::make(NSStringFromClass<Registered>());
  ASSERT_NE(made, nullptr);
  // The registry returns the base type; the cast proves that the object behind it really is a
  // Registered.
  auto* registered = dynamic_cast<Registered*>(made.get());
  ASSERT_NE(registered, nullptr);
  EXPECT_EQ(registered->tag, 7);
  EXPECT_EQ(ui_class_registry::make("Unknown"), nullptr);
  EXPECT_EQ(NSStringFromClass<NotRegistered>(), "");
  // A second class under a taken name is refused; the first stays.
  EXPECT_FALSE(ui_class_registry::registerClass(typeid(NotRegistered), "Registered",
                                                [] { return std::unique_ptr<UIApplicationDelegate>(); }));
  // The refused factory returns a null pointer, so a non-null result shows that the first factory
  // is still the one in use.
  EXPECT_NE(ui_class_registry::make("Registered"), nullptr);
}

}  // namespace
