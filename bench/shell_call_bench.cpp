// A promise call inside the running shell: the real Tavrel executable runs a bundle that awaits
// JsBundleUpdateModule.getCurrent() again and again, times its own awaits and logs what it measured.
// The same bundle runs in turn with every CPU this benchmark may use and pinned to one of them (the
// affinity of taskset -c), so that the cost of the hand-offs between threads shows as a ratio.
//
// The engine's clock (Date.now) counts whole milliseconds. Where the runtime offers performance.now,
// each call is timed; otherwise the bundle counts the calls that complete within windows that begin
// on a tick of the clock, and a window's figure is its length over its calls. Either way the figure
// is a median: of the calls, or of the windows.
//
// shell_call_bench [--quick] [--rounds=N] [--tavrel=PATH] [--table=FILE]   --quick: one short round,
// to show that it still runs; --tavrel: another build of the shell, for a comparison of two builds.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_support.h"

namespace {

namespace fs = std::filesystem;
constexpr const char* kMarker = "tavrel-bench: ";

// Logs "tavrel-bench: <method> <figure in µs> <samples>" once it has measured.
std::string callingBundle(int windows, int calls) {
  return "const updates = tavrel.module(\"JsBundleUpdateModule\");\n"
         "const perf = typeof performance === \"object\" && performance !== null &&\n"
         "  typeof performance.now === \"function\" ? performance : null;\n"
         "function median(values) {\n"
         "  values.sort((a, b) => a - b);\n"
         "  const n = values.length;\n"
         "  return n % 2 ? values[(n - 1) / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;\n"
         "}\n"
         "async function measure() {\n"
         "  for (let i = 0; i < 200; i++) await updates.getCurrent();\n"
         "  const samples = [];\n"
         "  if (perf) {\n"
         "    for (let i = 0; i < " +
         std::to_string(calls) +
         "; i++) {\n"
         "      const t = perf.now();\n"
         "      await updates.getCurrent();\n"
         "      samples.push((perf.now() - t) * 1000);\n"
         "    }\n"
         "    return \"calls \" + median(samples) + \" \" + samples.length;\n"
         "  }\n"
         "  for (let w = 0; w < " +
         std::to_string(windows) +
         "; w++) {\n"
         "    const previous = Date.now();\n"
         "    let begin;\n"
         "    while ((begin = Date.now()) === previous) {}\n"
         "    let n = 0, now;\n"
         "    do { await updates.getCurrent(); n++; } while ((now = Date.now()) < begin + 2);\n"
         "    samples.push((now - begin) * 1000 / n);\n"
         "  }\n"
         "  return \"windows \" + median(samples) + \" \" + samples.length;\n"
         "}\n"
         "tavrel.registerComponent(\"Tavrel\", () => {\n"
         "  measure().then((text) => console.log(\"" +
         kMarker + "\" + text), (error) => console.log(\"" + kMarker +
         "failed \" + error));\n"
         "});\n";
}

struct Measured {
  std::string method;  // "calls" or "windows"
  double us = 0;
  int samples = 0;
};

// Runs the shell, on `cpu` alone when given, until the bundle logs its figure; then ends it.
std::optional<Measured> runShell(const std::string& tavrel, std::optional<int> cpu, std::string& problem) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    problem = "no pipe";
    return std::nullopt;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    if (cpu) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(*cpu, &set);
      if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(127);
    }
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    ::execl(tavrel.c_str(), tavrel.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  std::optional<Measured> measured;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    size_t at = text.find(kMarker);
    if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
      std::string line = text.substr(at + std::strlen(kMarker), text.find('\n', at) - at - std::strlen(kMarker));
      char method[16] = {};
      Measured m;
      if (std::sscanf(line.c_str(), "%15s %lf %d", method, &m.us, &m.samples) == 3) {
        m.method = method;
        measured = m;
      } else {
        problem = "the bundle said: " + line;
      }
      break;
    }
  }
  ::kill(pid, SIGTERM);
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!measured && problem.empty())
    problem = "the shell ended without its figure (status " + std::to_string(status) + ")";
  return measured;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  int rounds = 5;
  std::string tavrelOverride;
  for (char* arg : bench::TakeTableArgument(argc, argv)) {
    if (std::strcmp(arg, "--quick") == 0) {
      quick = true;
      rounds = 1;
    } else if (std::strncmp(arg, "--rounds=", 9) == 0) {
      rounds = std::max(1, std::atoi(arg + 9));
    } else if (std::strncmp(arg, "--tavrel=", 9) == 0) {
      tavrelOverride = arg + 9;
    } else if (arg != argv[0]) {
      std::fprintf(stderr, "usage: %s [--quick] [--rounds=N] [--tavrel=PATH] [--table=FILE]\n", argv[0]);
      return 2;
    }
  }
  std::string tavrel = tavrelOverride.empty()
                           ? fs::weakly_canonical(bench::ExecutableFolder() + "/../Tavrel.app/Tavrel").string()
                           : tavrelOverride;
  if (::access(tavrel.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "shell_call_bench: %s is not built\n", tavrel.c_str());
    return 1;
  }
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) CPU_SET(0, &allowed);
  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &allowed)) ++first;
  int cpus = CPU_COUNT(&allowed);

  bench::Container container("shell-call");
  bench::WriteFile(container.bundlePath("bench"), callingBundle(quick ? 5 : 250, quick ? 50 : 5000));
  container.writeRecord("bench", -1);

  // In turn, each round in the other order; the figure of each side is the median of its rounds.
  std::vector<double> free, pinned;
  std::string method;
  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      bool pin = (k + round) % 2 == 1;
      std::string problem;
      std::optional<Measured> m = runShell(tavrel, pin ? std::optional<int>(first) : std::nullopt, problem);
      if (!m) {
        std::fprintf(stderr, "shell_call_bench: %s\n", problem.c_str());
        return 1;
      }
      method = m->method;
      (pin ? pinned : free).push_back(m->us);
    }
  }
  double freeUs = bench::Median(free), pinnedUs = bench::Median(pinned);
  std::string how = method == "calls" ? "median of the calls" : "median of 2 ms windows";
  std::printf("await getCurrent() inside the running shell, %d rounds (%s%s):\n", rounds, how.c_str(),
              quick ? "; quick run, not a measurement" : "");
  std::printf("  on %d CPUs %9s | pinned to CPU %d %9s | ratio %s\n", cpus, bench::FormatMicroseconds(freeUs).c_str(),
              first, bench::FormatMicroseconds(pinnedUs).c_str(), bench::FormatRatio(freeUs / pinnedUs).c_str());
  std::optional<bool> met;
  if (!quick && cpus >= 2) met = freeUs <= 30 && freeUs <= 1.5 * pinnedUs;
  bench::AppendRows(
      {{"promise call inside the running shell (await getCurrent(), " + how + ", " + std::to_string(cpus) + " CPUs)",
        bench::FormatMicroseconds(freeUs), bench::FormatMicroseconds(pinnedUs) + " (same, pinned to one CPU)",
        bench::FormatRatio(freeUs / pinnedUs), "<= 30 µs and <= 1.5x", met}});
  return 0;
}
