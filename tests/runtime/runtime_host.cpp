// A small program that runs one bundle behind a bridge and a root view, for the tests of what ends the
// process: runtime_host [--no-location] [--log-fields] [--component NAME] (--url URL | PATH)
// --log-fields: each log line's fields are also written to standard error, as "fields: KEY=VALUE ...".
#include <glib.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "platform/foundation/ns_log.h"
#include "platform/runtime/script_bridge.h"

namespace {

// Writes the fields of a line as one line of its own, in the order the log gave them.
GLogWriterOutput showFields(GLogLevelFlags, const GLogField* fields, gsize count, gpointer) {
  std::string shown = "fields:";
  for (gsize i = 0; i < count; ++i) {
    const char* value = static_cast<const char*>(fields[i].value);
    shown += std::string(" ") + fields[i].key + "=" +
             (fields[i].length < 0 ? std::string(value) : std::string(value, static_cast<size_t>(fields[i].length)));
  }
  shown += "\n";
  std::fputs(shown.c_str(), stderr);
  std::fflush(stderr);
  return G_LOG_WRITER_HANDLED;
}

class FixedDelegate : public ScriptBridgeDelegate {
 public:
  explicit FixedDelegate(std::optional<NSURL> location) : location_(std::move(location)) {}
  std::optional<NSURL> bundleURLForBridge(ScriptBridge&) override { return location_; }

 private:
  std::optional<NSURL> location_;
};

}  // namespace

int main(int argc, char* argv[]) {
  std::optional<NSURL> location;
  bool noLocation = false;
  std::string component = "Tavrel";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-location") == 0) {
      noLocation = true;
    } else if (std::strcmp(argv[i], "--log-fields") == 0) {
      NSLogSetSystemWriterForTesting(showFields, nullptr);
    } else if (std::strcmp(argv[i], "--component") == 0 && i + 1 < argc) {
      component = argv[++i];
    } else if (std::strcmp(argv[i], "--url") == 0 && i + 1 < argc) {
      location = NSURL::URLWithString(argv[++i]);
    } else {
      location = NSURL::fileURLWithPath(argv[i]);
    }
  }
  if (noLocation) location.reset();

  FixedDelegate delegate(location);
  auto bridge = std::make_shared<ScriptBridge>(delegate, std::nullopt);
  auto view = std::make_shared<RootView>(bridge, component, NSDictionary{});
  // A bundle that should have ended the process and did not is a failure the test sees as status 3.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_timeout_add_seconds(
      60,
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  std::fprintf(stderr, "runtime_host: the bundle is still running\n");
  return 3;
}
