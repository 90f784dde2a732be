// A separate process for the user defaults tests: it uses the real store from a process of its own,
// so the tests can kill it, run several at once, and read the store as a fresh process sees it.
//
//   steps SUITE                 writes kill-test steps for ever (see user_defaults_child.h)
//   power-cut SUITE N           the same, until the power is cut at the Nth write or sync (power_cut_vfs.h)
//   keys SUITE PREFIX COUNT     waits for standard input to close, then writes PREFIX-0 .. PREFIX-<COUNT-1>
//   set SUITE KEY=VALUE ...     writes each pair in turn; KEY=#N writes N bytes
//   get SUITE KEY ...           prints each value, "(absent)" when missing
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
    if (!value.empty() && value[0] == '#') value = std::string(std::strtoul(value.c_str() + 1, nullptr, 10), 'x');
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s steps|keys|set|get SUITE ...\n", argv[0]);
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
  } catch (const NSException& e) {
    say("exception: " + e.reason());
    return 3;
  }
  std::fprintf(stderr, "%s: unknown mode %s\n", argv[0], mode.c_str());
  return 64;
}
