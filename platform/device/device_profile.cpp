/*
 * Builds the device profile from environment variables. DeviceProfile::current starts with the
 * defaults and lets each variable that is set and parses replace one field; other text goes to
 * reportInvalid and leaves that field alone. Both parsers eat their text from the front through
 * takeNumber and succeed only when nothing is left over. The one state kept between calls is the
 * set of bad values already logged, which a mutex guards.
 */
#include "platform/device/device_profile.h"

#include <glib.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

#include "platform/foundation/ns_log.h"

namespace {

// Up to `maxDigits` decimal digits at the front of `text`, consumed. Nothing when there are none.
std::optional<int> takeNumber(std::string_view& text, size_t maxDigits) {
  size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  // A longer run of digits is refused whole, not cut: with maxDigits 4, "12345" gives nothing
  // rather than 1234. The limit also keeps the sum below inside an int, since the callers here
  // allow at most 99999.
  if (n == 0 || n > maxDigits) return std::nullopt;
  int value = 0;
  for (size_t i = 0; i < n; ++i) value = value * 10 + (text[i] - '0');
  text.remove_prefix(n);
  return value;
}

std::string describeBounds(const CGRect& r) {
  return NSStringWithFormat("%@x%@", static_cast<long>(r.width), static_cast<long>(r.height));
}

// Logs a bad value once per distinct value, so a profile read at every question does not flood the log.
void reportInvalid(const char* variable, const char* value, const char* expected, const std::string& fallback) {
  static std::mutex mutex;
  static std::set<std::string> reported;
  // The variable is part of the key, so the same bad text in two variables is logged for each of
  // them.
  std::string key = std::string(variable) + '=' + value;
  {
    // Held only for the set; escaping and logging run after it is released.
    std::lock_guard lock(mutex);
    if (!reported.insert(key).second) return;
  }
  // Escaped, so that a value with a newline cannot forge a log line.
  g_autofree char* escaped = g_strescape(value, nullptr);
  NSLog("DeviceProfile: %@=\"%@\" is not %@; using %@", variable, escaped, expected, fallback);
}

}  // namespace

std::optional<NSOperatingSystemVersion> DeviceParseOperatingSystemVersion(std::string_view text) {
  int parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    std::optional<int> n = takeNumber(text, 4);
    if (!n) return std::nullopt;
    parts[i] = *n;
    if (text.empty()) return NSOperatingSystemVersion{parts[0], parts[1], parts[2]};
    if (text.front() != '.' || i == 2) return std::nullopt;
    text.remove_prefix(1);
  }
  return std::nullopt;
}

std::optional<CGRect> DeviceParseScreenBounds(std::string_view text) {
  std::optional<int> width = takeNumber(text, 5);
  if (!width || text.empty() || text.front() != 'x') return std::nullopt;
  text.remove_prefix(1);
  std::optional<int> height = takeNumber(text, 5);
  // Text left after the height, as in "390x844 ", refuses the whole value, and so does a zero
  // side.
  if (!height || !text.empty() || *width == 0 || *height == 0) return std::nullopt;
  return CGRect{0, 0, static_cast<double>(*width), static_cast<double>(*height)};
}

std::string DeviceDescribeVersion(const NSOperatingSystemVersion& v) {
  std::string text = NSStringWithFormat("%d.%d", v.majorVersion, v.minorVersion);
  if (v.patchVersion != 0) text += NSStringWithFormat(".%d", v.patchVersion);
  return text;
}

DeviceProfile DeviceProfile::current() {
  DeviceProfile profile;
  if (const char* value = std::getenv(kDeviceOSVersionVariable); value && *value) {
    if (auto version = DeviceParseOperatingSystemVersion(value))
      profile.operatingSystemVersion = *version;
    else
      reportInvalid(kDeviceOSVersionVariable, value, "a version like 12.4",
                    DeviceDescribeVersion(kDefaultOperatingSystemVersion));
  }
  if (const char* value = std::getenv(kDeviceScreenBoundsVariable); value && *value) {
    if (auto bounds = DeviceParseScreenBounds(value))
      profile.screenBounds = *bounds;
    else
      reportInvalid(kDeviceScreenBoundsVariable, value, "a size like 390x844", describeBounds(kDefaultScreenBounds));
  }
  if (const char* value = std::getenv(kDeviceExitAfterMountVariable); value && *value) {
    if (std::string_view(value) == "1")
      profile.exitAfterMount = true;
    else if (std::string_view(value) != "0")
      reportInvalid(kDeviceExitAfterMountVariable, value, "1 or 0", "0");
  }
  return profile;
}
