// The simulated device: its operating-system version and its main screen's bounds.
//
// Both are facts of the device, not settings of the application: they have defaults (a current
// operating system, a phone-sized screen) that the host environment may override, so that a test can
// run the shell as an older device would.
//
//   TAVREL_OS_VERSION     "MAJOR[.MINOR[.PATCH]]", e.g. "12.4"; default "17.0"
//   TAVREL_SCREEN_BOUNDS  "WIDTHxHEIGHT" in points, e.g. "1024x768"; default "390x844"
//
// An unset or empty variable means the default. A value that does not parse is logged once (with the
// value escaped) and the default is used.
//
// REQUIRES: nothing; callable from any thread.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "platform/uikit/ui_kit.h"

struct NSOperatingSystemVersion {
  int majorVersion = 0;
  int minorVersion = 0;
  int patchVersion = 0;
  auto operator<=>(const NSOperatingSystemVersion&) const = default;
};

inline constexpr const char* kDeviceOSVersionVariable = "TAVREL_OS_VERSION";
inline constexpr const char* kDeviceScreenBoundsVariable = "TAVREL_SCREEN_BOUNDS";
inline constexpr NSOperatingSystemVersion kDefaultOperatingSystemVersion{17, 0, 0};
inline constexpr CGRect kDefaultScreenBounds{0, 0, 390, 844};

struct DeviceProfile {
  NSOperatingSystemVersion operatingSystemVersion = kDefaultOperatingSystemVersion;
  CGRect screenBounds = kDefaultScreenBounds;

  // The profile the host environment gives now. Read on every call, so a test that changes the
  // variables sees the change.
  static DeviceProfile current();
};

// "12", "12.4" or "12.4.1": one to three decimal components of at most four digits each. Nothing for
// anything else (signs, blanks, empty components, a fourth component).
std::optional<NSOperatingSystemVersion> DeviceParseOperatingSystemVersion(std::string_view text);

// "WIDTHxHEIGHT" with positive integers of at most five digits; the rectangle starts at 0,0. Nothing
// for anything else.
std::optional<CGRect> DeviceParseScreenBounds(std::string_view text);

// "12.4" or "12.4.1" (the patch only when it is not 0).
std::string DeviceDescribeVersion(const NSOperatingSystemVersion& version);
