// `tavrel-device status` with many bundle folders: a container whose Documents/bundles/ holds 10,000
// of them (each with its bundle file and an asset folder, every tenth without the bundle file, a few
// made by the installer through `tavrel-device install-bundle`, the others unpacked as a script
// unpacks them) and a record that names two of them. `status` and `status --json` run as processes,
// against the same commands in a container whose Documents/bundles/ is empty: the difference is
// what the listing costs. `status --sizes`, which walks every folder, runs against `du -s` of the
// same folder, which walks it too. The sides run in turn, round after round; each figure is the
// median of its rounds.
//
// status_bench [--quick] [--rounds=N] [--tool=PATH] [--table=FILE]   (--quick: 200 folders, a few
// rounds; its figures mean nothing. --tool: another build of tavrel-device to time, for a comparison of
// two builds; one that knows no --sizes measures every size in its plain status, which then stands in
// for its --sizes too.)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr double kGoalMs = 15;

// The environment of this process with the container's XDG_DATA_HOME replaced by `dataHome`.
std::vector<std::string> environmentFor(const std::string& dataHome) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "XDG_DATA_HOME=", 14) != 0) env.push_back(*e);
  env.push_back("XDG_DATA_HOME=" + dataHome);
  return env;
}

struct Spawned {
  int status = 0;
  std::string output;
};

// Runs `arguments` with `env`; its output is kept when `keep`, else it goes to /dev/null (so a
// timed run pays for its writes, not for a reader of them).
Spawned spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& env, bool keep) {
  std::vector<char*> argv, envp;
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int pipeFds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (keep) {
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot run " + arguments[0] + ": " + std::strerror(rc));
  Spawned result;
  if (keep) {
    ::close(pipeFds[1]);
    char buffer[1 << 16];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      result.output.append(buffer, size_t(n));
    }
    ::close(pipeFds[0]);
  }
  while (::waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

// Wall time of one run, spawn to exit, in milliseconds; throws when it fails.
double timed(const std::vector<std::string>& arguments, const std::vector<std::string>& env) {
  auto begin = std::chrono::steady_clock::now();
  Spawned run = spawn(arguments, env, false);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0) throw std::runtime_error(arguments[0] + " failed");
  return ms;
}

std::string folderName(size_t i) {
  char name[16];
  std::snprintf(name, sizeof name, "b%05zu", i);
  return name;
}

// Documents/bundles/ of `container` with `count` folders: `installed` of them through the tool's
// install-bundle (the installer records them as its own), the others written here.
void makeBundles(const bench::Container& container, const std::string& tool, size_t count, size_t installed) {
  std::string bundles = container.container() + "/Documents/bundles";
  std::string source = container.dataHome() + "/source";
  bench::WriteFile(source + "/index.ios.bundle", bench::GenerateBundle(0));
  bench::WriteFile(source + "/assets/logo.png", std::string(512, 'p'));
  std::vector<std::string> env = environmentFor(container.dataHome());
  size_t step = count / installed;
  for (size_t i = 0; i < count; ++i) {
    std::string name = folderName(i);
    if (i % step == 0) {
      Spawned run = spawn({tool, "install-bundle", source, name}, env, true);
      if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0)
        throw std::runtime_error("install-bundle " + name + " failed: " + run.output);
      continue;
    }
    if (i % 10 != 3) bench::WriteFile(bundles + "/" + name + "/index.ios.bundle", "globalThis.x = " + name + ";\n");
    bench::WriteFile(bundles + "/" + name + "/assets/data.json", "{}\n");
  }
}

size_t lines(const std::string& text, const std::string& start) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find("\n" + start, at)) != std::string::npos; ++at) ++n;
  return n;
}

}  // namespace

int run(int argc, char** argv) {
  bool quick = false;
  int rounds = 31;
  std::string tool = TAVREL_DEVICE_TOOL;
  for (char* arg : bench::TakeTableArgument(argc, argv)) {
    std::string a = arg;
    if (a == "--quick")
      quick = true;
    else if (a.rfind("--rounds=", 0) == 0)
      rounds = std::atoi(a.c_str() + 9);
    else if (a.rfind("--tool=", 0) == 0)
      tool = a.substr(7);
    else if (a != argv[0])
      throw std::runtime_error("usage: status_bench [--quick] [--rounds=N] [--tool=PATH] [--table=FILE]");
  }
  if (quick) rounds = 3;
  const size_t count = quick ? 200 : 10000;

  bench::Container container("status");
  // The baseline's container, beside it: the same record, an empty Documents/bundles/.
  std::string emptyHome = container.dataHome() + "/empty";
  fs::create_directories(emptyHome + "/Tavrel/Documents/bundles");
  std::fprintf(stderr, "status_bench: making %zu bundle folders ...\n", count);
  makeBundles(container, TAVREL_DEVICE_TOOL, count, quick ? 4 : 50);
  container.writeRecord(folderName(1), -1);
  fs::create_directories(emptyHome + "/Tavrel/Library/Preferences");
  fs::copy_file(container.storePath(), emptyHome + "/Tavrel/Library/Preferences/bundleSettings.sqlite");
  for (const char* log : {"-wal", "-shm"})
    if (fs::exists(container.storePath() + log))
      fs::copy_file(container.storePath() + log, emptyHome + "/Tavrel/Library/Preferences/bundleSettings.sqlite" + log);

  std::vector<std::string> full = environmentFor(container.dataHome());
  std::vector<std::string> empty = environmentFor(emptyHome);
  std::string bundles = container.container() + "/Documents/bundles";

  // What the timed runs print, checked once: every folder listed, the sizes left out unless asked for.
  std::vector<std::string> sizing = {tool, "status", "--sizes"};
  Spawned sized = spawn(sizing, full, true);
  bool earlier = WIFEXITED(sized.status) && WEXITSTATUS(sized.status) == 64;  // a usage error: no --sizes
  if (earlier) {
    std::fprintf(stderr, "status_bench: %s knows no --sizes; its status measures the sizes\n", tool.c_str());
    sizing = {tool, "status"};
    sized = spawn(sizing, full, true);
  }
  Spawned text = spawn({tool, "status"}, full, true);
  Spawned json = spawn({tool, "status", "--json"}, full, true);
  if (lines(text.output, "  b0") != count || lines(json.output, "      \"name\": \"b0") != count ||
      lines(sized.output, "  b0") != count || sized.output.find(" bytes") == std::string::npos ||
      (!earlier && (text.output.find("(sizes left out") == std::string::npos ||
                    json.output.find("\"sizes\": false") == std::string::npos)))
    throw std::runtime_error("status does not list the " + std::to_string(count) + " folders as expected:\n" +
                             text.output.substr(0, 2000));

  struct Side {
    std::vector<std::string> arguments;
    const std::vector<std::string>* env;
    std::vector<double> samples;
  };
  std::vector<Side> sides = {
      {{tool, "status"}, &full, {}},
      {{tool, "status"}, &empty, {}},
      {{tool, "status", "--json"}, &full, {}},
      {{tool, "status", "--json"}, &empty, {}},
      {sizing, &full, {}},
      {{"du", "-s", bundles}, &full, {}},
  };
  for (Side& side : sides) timed(side.arguments, *side.env);  // warm the caches once
  for (int round = 0; round < rounds; ++round)
    for (size_t k = 0; k < sides.size(); ++k) {
      Side& side = sides[(k + size_t(round)) % sides.size()];
      side.samples.push_back(timed(side.arguments, *side.env));
    }
  std::vector<double> m;
  for (Side& side : sides) m.push_back(bench::Median(side.samples));

  std::string n = std::to_string(count);
  std::optional<bool> textMet, jsonMet;
  if (!quick) textMet = m[0] <= kGoalMs, jsonMet = m[2] <= kGoalMs;
  std::vector<bench::Row> rows = {
      {"status, " + n + " bundle folders (baseline: status, none)", bench::FormatMilliseconds(m[0]),
       bench::FormatMilliseconds(m[1]), bench::FormatRatio(m[0] / m[1]), "<= 15 ms", textMet},
      {"status --json, " + n + " bundle folders (baseline: the same, none)", bench::FormatMilliseconds(m[2]),
       bench::FormatMilliseconds(m[3]), bench::FormatRatio(m[2] / m[3]), "<= 15 ms", jsonMet},
      {"status --sizes, " + n + " bundle folders (baseline: du -s of them)", bench::FormatMilliseconds(m[4]),
       bench::FormatMilliseconds(m[5]), bench::FormatRatio(m[4] / m[5]), "", std::nullopt},
  };
  std::printf("%zu bundle folders, %d rounds, medians:\n", count, rounds);
  for (const bench::Row& row : rows)
    std::printf("  %-66s %10s  against %10s  (%s)%s\n", row.figure.c_str(), row.project.c_str(), row.baseline.c_str(),
                row.ratio.c_str(), row.met ? (*row.met ? "  goal met" : "  goal missed") : "");
  bench::AppendRows(rows);
  return 0;
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "status_bench: %s\n", e.what());
    return 1;
  }
}
