// The simulated device: its operating-system version and its main screen's bounds, and whether it ends
// the application once its first screen is up.
//
// These are facts of the device, not settings of the application: they have defaults (a current
// operating system, a phone-sized screen, an application that runs until it is ended) that the host
// environment may override, so that a test can run the shell as an older device would, and a benchmark
// can time a launch to its first mounted component.
//
//   TAVREL_OS_VERSION        "MAJOR[.MINOR[.PATCH]]", e.g. "12.4"; default "17.0"
//   TAVREL_SCREEN_BOUNDS     "WIDTHxHEIGHT" in points, e.g. "1024x768"; default "390x844"
//   TAVREL_EXIT_AFTER_MOUNT  "1": the process ends with status 0 once the script runtime has mounted
//                            its first root component; "0" or unset: it runs on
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

#include "platform/foundation/cg_geometry.h"

struct NSOperatingSystemVersion {
  int majorVersion = 0;
  int minorVersion = 0;
  int patchVersion = 0;
  auto operator<=>(const NSOperatingSystemVersion&) const = default;
};

inline constexpr const char* kDeviceOSVersionVariable = "TAVREL_OS_VERSION";
inline constexpr const char* kDeviceScreenBoundsVariable = "TAVREL_SCREEN_BOUNDS";
inline constexpr const char* kDeviceExitAfterMountVariable = "TAVREL_EXIT_AFTER_MOUNT";
inline constexpr NSOperatingSystemVersion kDefaultOperatingSystemVersion{17, 0, 0};
inline constexpr CGRect kDefaultScreenBounds{0, 0, 390, 844};

struct DeviceProfile {
  NSOperatingSystemVersion operatingSystemVersion = kDefaultOperatingSystemVersion;
  CGRect screenBounds = kDefaultScreenBounds;
  bool exitAfterMount = false;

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
