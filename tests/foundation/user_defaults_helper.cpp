// A separate process for the user defaults tests: it uses the real store from a process of its own,
// so the tests can kill it, run several at once, and read the store as a fresh process sees it.
//
//   steps SUITE                 writes kill-test steps for ever (see user_defaults_child.h)
//   power-cut SUITE N           the same, until the power is cut at the Nth write or sync (power_cut_vfs.h)
//   keys SUITE PREFIX COUNT     waits for standard input to close, then writes PREFIX-0 .. PREFIX-<COUNT-1>
//   set SUITE KEY=VALUE ...     writes each pair in turn; KEY=#N writes N bytes
//   get SUITE KEY ...           prints each value, "(absent)" when missing
//   transaction SUITE OP ...    runs every OP in one performTransaction: KEY prints its value as get
//                               does, KEY=VALUE writes it as set does
//   writer SUITE PREFIX         holds the store open; each line N on standard input writes the next N
//                               keys PREFIX-<i> = i and prints "wrote <keys so far>"
//   increment SUITE KEY COUNT   waits for standard input to close, then adds 1 to KEY COUNT times,
//                               each in a transaction of its own
//   syncs SUITE                 prints how many syncs one write takes ("write N") and how many a
//                               transaction of five writes takes ("transaction N")
//   start SUITE KIND            the store work of a start, from the opening of the store: one transaction that
//                               reads the four keys of a record and writes all four (KIND reset), "retry"
//                               (counted) or nothing (uncounted); prints "syncs N writes M" as the
//                               store's file system counted them (store_file_system.h)
//   inspect SUITE KEY ...       prints the inspection's state ("state NAME"), its reason ("reason
//                               TEXT") and, when readable, each value as get does
//
// Every result goes to standard output as one line per operation; an NSException prints
// "exception: <reason>".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/foundation/ns_exception.h"
#include "platform/foundation/ns_user_defaults.h"
#include "platform/foundation/store/store_file_system.h"
#include "tests/foundation/power_cut_vfs.h"
#include "tests/foundation/user_defaults_child.h"

namespace {

// One write(2) per line, unbuffered, so a line a killed process reported really was reported.
void say(const std::string& line) {
  std::string text = line + "\n";
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n <= 0) std::_Exit(2);
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// VALUE as written, or N bytes for "#N".
std::string expanded(const std::string& value) {
  if (value.empty() || value[0] != '#') return value;
  return std::string(std::strtoul(value.c_str() + 1, nullptr, 10), 'x');
}

int steps(const char* suite) {
  NSUserDefaults settings(suite);
  int64_t done = settings.integerForKey(kill_steps::kCounterKey);
  say("start " + std::to_string(done));
  for (int64_t step = done + 1;; ++step) {
    for (const kill_steps::Op& op : kill_steps::opsOfStep(step)) {
      if (op.integer)
        settings.setInteger(*op.integer, op.key);
      else
        settings.setObject(op.text, op.key);
    }
    say("step " + std::to_string(step));
  }
}

int keys(const char* suite, const std::string& prefix, int count) {
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  NSUserDefaults settings(suite);
  for (int i = 0; i < count; ++i) {
    std::string key = prefix + "-" + std::to_string(i);
    settings.setInteger(i, key);
    settings.setObject(key, "shared");
    if (settings.integerForKey(key) != i) {
      say("lost " + key);
      return 1;
    }
  }
  settings.synchronize();
  say("done");
  return 0;
}

int set(const char* suite, int argc, char** argv) {
  NSUserDefaults settings(suite);
  int failures = 0;
  for (int i = 0; i < argc; ++i) {
    std::string pair = argv[i];
    size_t eq = pair.find('=');
    std::string key = pair.substr(0, eq), value = eq == std::string::npos ? "" : pair.substr(eq + 1);
    value = expanded(value);
    try {
      settings.setObject(value, key);
      settings.synchronize();
      say("ok " + key);
    } catch (const NSException& e) {
      say("exception: " + e.reason());
      ++failures;
    }
  }
  return failures == 0 ? 0 : 3;
}

int get(const char* suite, int argc, char** argv) {
  NSUserDefaults settings(suite);
  for (int i = 0; i < argc; ++i) {
    auto value = settings.stringForKey(argv[i]);
    say(std::string(argv[i]) + "=" + (value ? *value : "(absent)"));
  }
  return 0;
}

int transaction(const char* suite, int argc, char** argv) {
  NSUserDefaults settings(suite);
  settings.performTransaction([&] {
    for (int i = 0; i < argc; ++i) {
      std::string op = argv[i];
      size_t eq = op.find('=');
      if (eq == std::string::npos) {
        auto value = settings.stringForKey(op);
        say(op + "=" + (value ? *value : "(absent)"));
      } else {
        settings.setObject(expanded(op.substr(eq + 1)), op.substr(0, eq));
        say("ok " + op.substr(0, eq));
      }
    }
  });
  say("committed");
  return 0;
}

int writer(const char* suite, const std::string& prefix) {
  NSUserDefaults settings(suite);
  int64_t written = 0;
  std::string line;
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
    if (byte != '\n') {
      line += byte;
      continue;
    }
    for (long n = std::strtol(line.c_str(), nullptr, 10); n > 0; --n, ++written)
      settings.setInteger(written, prefix + "-" + std::to_string(written));
    line.clear();
    say("wrote " + std::to_string(written));
  }
  return 0;
}

int increment(const char* suite, const char* key, int count) {
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  NSUserDefaults settings(suite);
  for (int i = 0; i < count; ++i)
    settings.performTransaction([&] { settings.setInteger(settings.integerForKey(key) + 1, key); });
  say("done");
  return 0;
}

int syncs(const char* suite) {
  installPowerCut(0);
  NSUserDefaults settings(suite);
  // The first write makes the journal; what it costs is not the point here.
  settings.setInteger(0, "warm-up");
  long before = powerCutSyncs();
  settings.setInteger(1, "single");
  say("write " + std::to_string(powerCutSyncs() - before));
  before = powerCutSyncs();
  settings.performTransaction([&] {
    for (int i = 0; i < 4; ++i) settings.setObject(std::string(3000, 'x'), "many-" + std::to_string(i));
    settings.performTransaction([&] { settings.setInteger(settings.integerForKey("single") + 1, "single"); });
  });
  say("transaction " + std::to_string(powerCutSyncs() - before));
  return 0;
}

int start(const char* suite, const std::string& kind) {
  if (kind != "reset" && kind != "counted" && kind != "uncounted") return 64;
  NSUserDefaults settings(suite);
  settings.performTransaction([&] {
    int64_t retry = settings.integerForKey("retry");
    for (const char* key : {"binaryVersion", "current", "old"}) settings.stringForKey(key);
    if (kind == "reset") {
      settings.setObject("default", "current");
      settings.setObject("default", "old");
      settings.setInteger(-1, "retry");
      settings.setObject("1.0.0", "binaryVersion");
    } else if (kind == "counted") {
      settings.setInteger(retry + 1, "retry");
    }
  });
  StoreFileActivity activity = StoreFileActivitySoFar();
  say("syncs " + std::to_string(activity.syncs) + " writes " + std::to_string(activity.writes));
  return 0;
}

const char* stateName(SuiteInspection::State state) {
  switch (state) {
    case SuiteInspection::State::missing:
      return "missing";
    case SuiteInspection::State::readable:
      return "readable";
    case SuiteInspection::State::damaged:
      return "damaged";
    case SuiteInspection::State::unopenable:
      return "unopenable";
  }
  return "?";
}

int inspect(const char* suite, int argc, char** argv) {
  SuiteInspection inspection = NSUserDefaults::inspectSuite(suite);
  say(std::string("state ") + stateName(inspection.state));
  say("reason " + inspection.reason);
  for (int i = 0; inspection.defaults && i < argc; ++i) {
    auto value = inspection.defaults->stringForKey(argv[i]);
    say(std::string(argv[i]) + "=" + (value ? *value : "(absent)"));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s steps|power-cut|keys|set|get|transaction|writer|increment|syncs|inspect SUITE ...\n",
                 argv[0]);
    return 64;
  }
  std::string mode = argv[1];
  try {
    if (mode == "steps") return steps(argv[2]);
    if (mode == "power-cut" && argc == 4) {
      installPowerCut(std::atol(argv[3]));
      return steps(argv[2]);
    }
    if (mode == "keys" && argc == 5) return keys(argv[2], argv[3], std::atoi(argv[4]));
    if (mode == "set") return set(argv[2], argc - 3, argv + 3);
    if (mode == "get") return get(argv[2], argc - 3, argv + 3);
    if (mode == "transaction") return transaction(argv[2], argc - 3, argv + 3);
    if (mode == "writer" && argc == 4) return writer(argv[2], argv[3]);
    if (mode == "increment" && argc == 5) return increment(argv[2], argv[3], std::atoi(argv[4]));
    if (mode == "syncs") return syncs(argv[2]);
    if (mode == "start" && argc == 4) return start(argv[2], argv[3]);
    if (mode == "inspect") return inspect(argv[2], argc - 3, argv + 3);
  } catch (const NSException& e) {
    say("exception: " + e.reason());
    return 3;
  }
  std::fprintf(stderr, "%s: unknown mode %s\n", argv[0], mode.c_str());
  return 64;
}
