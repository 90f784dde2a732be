// Downloading and installing a 10 MB and a 100 MB bundle over loopback (bundle_install: stream, size
// and hash checks, sync, rename) against curl writing the same file and then syncing it (as `curl -o
// FILE && sync FILE`, the sync made by this program: the install's file is durable when it ends, so
// is the baseline's), as a throughput ratio, and against curl alone, for reference; the hash check's
// cost against sha256sum over the same file; and the SHA-256 alone (platform/net/sha256.h) of 100 MB
// against sha256sum over the same bytes, as a throughput ratio. Both download sides fetch from one
// HTTP server in this process (libsoup's, on a thread of its own, serving the bytes from memory),
// alternating, and each side's figure is the median of its rounds. Then the peak memory of a script's
// fetch of a 64 MiB body from the same kind of server: one text(), and four arrayBuffer() at once, each
// the peak over the resident memory before, in body sizes (the body is held once, in the form the
// script reads: one body each is the goal).
//
// download_bench [--quick] [--rounds=N] [--table=FILE]   (--rounds: 9; --quick: 1 round of 1 MB and
// of 2 MB, 4 MB hashed alone and a 1 MiB body fetched)
#include <fcntl.h>
#include <glib.h>
#include <libsoup/soup.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "bench/bench_support.h"
#include "bench/fixed_delegate.h"
#include "bundle_update/install/bundle_install.h"
#include "platform/foundation/text_escaping.h"
#include "platform/net/sha256.h"
#include "platform/runtime/native_module.h"
#include "platform/runtime/script_bridge.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A server on its own thread and main context, so that the client's main loop is the only work on
// the bench's main thread.
class Server {
 public:
  explicit Server(const std::string& body) : body_(body) {
    std::mutex mutex;
    std::condition_variable ready;
    thread_ = std::thread([&] {
      GMainContext* context = g_main_context_new();
      g_main_context_push_thread_default(context);
      SoupServer* server = soup_server_new(nullptr, nullptr);
      soup_server_add_handler(
          server, nullptr,
          [](SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer data) {
            auto* self = static_cast<Server*>(data);
            soup_server_message_set_status(message, 200, nullptr);
            soup_server_message_set_response(message, "application/javascript", SOUP_MEMORY_STATIC, self->body_.data(),
                                             self->body_.size());
          },
          this, nullptr);
      GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
      GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
      soup_server_listen(server, address, SoupServerListenOptions(0), nullptr);
      GSList* uris = soup_server_get_uris(server);
      {
        std::lock_guard lock(mutex);
        port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
        loop_ = g_main_loop_new(context, false);
      }
      g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
      ready.notify_one();
      g_main_loop_run(loop_);
      soup_server_disconnect(server);
      g_object_unref(server);
      g_object_unref(address);
      g_object_unref(loopback);
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
    });
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return loop_ != nullptr; });
  }
  ~Server() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/bundle"; }

 private:
  const std::string& body_;
  std::thread thread_;
  int port_ = 0;
  GMainLoop* loop_ = nullptr;
};

// Runs a program found through PATH and waits for it. Gives its exit status, 127 when it could not
// be started and 128 when a signal ended it.
int runProcess(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit leaves the stdio buffers copied from the parent unflushed, so its pending output isn't
    // written twice.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// The SHA-256 as the download computes it; the process ends when the network library cannot be opened.
std::string hexDigest(const std::string& data) {
  unsigned char digest[net::kSha256Bytes];
  if (Status hashed = net::sha256(data.data(), data.size(), digest); !hashed.ok()) {
    std::fprintf(stderr, "download_bench: %s\n", hashed.message().c_str());
    std::exit(1);
  }
  return HexText(digest, sizeof digest);
}

// The medians of `rounds` timings of the SHA-256 of `copies` copies of `body` back to back, ours in
// memory and sha256sum's of the same bytes in a file (in the page cache, just written), in ms.
std::pair<double, double> hashAlone(const std::string& body, size_t copies, const std::string& file, int rounds) {
  std::string data;
  data.reserve(body.size() * copies);
  for (size_t i = 0; i < copies; ++i) data += body;
  bench::WriteFile(file, data);
  std::vector<double> ours, sha256sum;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    volatile bool hashed = !hexDigest(data).empty();
    ours.push_back(msSince(start));
    if (!hashed) std::exit(1);
    start = Clock::now();
    runProcess({"sh", "-c", "exec sha256sum \"$0\" > /dev/null", file});
    sha256sum.push_back(msSince(start));
  }
  std::filesystem::remove(file);
  return {bench::Median(ours), bench::Median(sha256sum)};
}

std::string throughput(double mib, double ms) {
  char text[64];
  std::snprintf(text, sizeof text, "%.0f MiB/s (%s)", mib / (ms / 1000), bench::FormatMilliseconds(ms).c_str());
  return text;
}

// The time of one download and install of `url` in ms, the installed folder then removed; nothing when
// it failed, which it reports.
std::optional<double> timeDownload(const std::string& url, const std::string& sha256) {
  auto start = Clock::now();
  std::optional<Result<bundle_install::Installed>> result;
  bundle_install::Options options;
  options.url = url;
  options.name = "bench";
  options.sha256 = sha256;
  auto download =
      bundle_install::start(options, nullptr, [&](const Result<bundle_install::Installed>& r) { result = r; });
  while (!result) g_main_context_iteration(nullptr, true);
  double ms = msSince(start);
  if (!result->ok()) {
    const Status& failure = result->status();
    std::fprintf(stderr, "download_bench: %s %s\n", failure.code().c_str(), failure.message().c_str());
    return std::nullopt;
  }
  fs::remove_all(fs::path((*result)->path).parent_path());
  return ms;
}

// The rows on standard output, and in the table when one was named.
void printRows(const std::vector<bench::Row>& rows) {
  for (const bench::Row& row : rows)
    std::printf("%-58s %-22s %-28s %s\n", row.figure.c_str(), row.project.c_str(), row.baseline.c_str(),
                row.ratio.c_str());
  bench::AppendRows(rows);
}

// Whether --quick was given, and the number of rounds (--rounds=N; 1 with --quick); the table's
// argument is taken out first.
std::pair<bool, int> parseArguments(int argc, char** argv) {
  bool quick = false;
  int rounds = 9;
  for (char* arg : bench::TakeTableArgument(argc, argv)) {
    if (std::strcmp(arg, "--quick") == 0)
      quick = true;
    else if (std::strncmp(arg, "--rounds=", 9) == 0)
      rounds = std::max(1, std::atoi(arg + 9));
  }
  return {quick, quick ? 1 : rounds};
}

// The fetch script's way back: the number it reports, once.
struct Reported {
  std::mutex mutex;
  std::optional<double> value;
};
Reported reported;

}  // namespace

// The benchmark's side of the bridge for the fetch script.
class FetchBenchProbe : public NativeModule {
 public:
  std::vector<MethodRecord> exportedMethods() override {
    MethodRecord report;
    report.nativeSignature = "report:(double)value";
    report.isSynchronous = true;
    report.synchronousMethod = [](const NSArray& arguments) {
      const double* d = arguments.empty() ? nullptr : arguments[0].get<double>();
      const int64_t* i = arguments.empty() ? nullptr : arguments[0].get<int64_t>();
      std::lock_guard lock(reported.mutex);
      reported.value = d ? *d : i ? double(*i) : -1;
      return PropertyValue();
    };
    return {std::move(report)};
  }
};

TAVREL_EXPORT_MODULE(FetchBenchProbe);

namespace {

using bench::FixedDelegate;

// A field of /proc/self/status in bytes ("VmRSS:", "VmHWM:").
uint64_t statusBytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field))) * 1024;
  return 0;
}

// Runs `body`, the text of an async function of `url` whose result the script reports, in a start of
// its own, turning the main loop (where the requests report) until it has; the peak resident memory
// over the memory before, in bytes, or nothing when the script reported no body of `size` bytes.
std::optional<double> fetchPeak(const bench::Container& container, const std::string& url, const char* body,
                                size_t size) {
  const std::string bundle = container.dataHome() + "/fetch.js";
  bench::WriteFile(bundle, std::string("const probe = tavrel.module(\"FetchBenchProbeModule\");\n"
                                       "async function run(url) {\nconst size = " +
                                       std::to_string(size) + ";\n") +
                               body +
                               "\n}\n"
                               "tavrel.registerComponent(\"Bench\", () => {\n"
                               "  run(tavrel.launchOptions.url).then((n) => probe.report(n), () => probe.report(-1));\n"
                               "});\n");
  {
    std::lock_guard lock(reported.mutex);
    reported.value.reset();
  }
  malloc_trim(0);
  uint64_t before = statusBytes("VmRSS:");
  std::ofstream("/proc/self/clear_refs") << "5";
  std::optional<double> value;
  {
    FixedDelegate delegate(NSURL::fileURLWithPath(bundle));
    auto bridge = std::make_shared<ScriptBridge>(delegate, NSDictionary{{"url", url}});
    auto view = std::make_shared<RootView>(bridge, "Bench", NSDictionary{});
    auto until = Clock::now() + std::chrono::seconds(120);
    while (!value && Clock::now() < until) {
      g_main_context_iteration(nullptr, false);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard lock(reported.mutex);
      value = reported.value;
    }
  }
  double peak = double(statusBytes("VmHWM:")) - double(before);
  if (!value || *value != double(size)) {
    std::fprintf(stderr, "download_bench: the fetch script reported %s, not %zu bytes\n",
                 value ? std::to_string(*value).c_str() : "nothing", size);
    return std::nullopt;
  }
  return peak;
}

// The rows of the peak memory of fetching a body of `size` bytes; nothing when a fetch failed.
std::optional<std::vector<bench::Row>> fetchMemoryRows(const bench::Container& container, size_t size, bool quick) {
  const std::string body(size, 'x');
  Server server(body);
  const std::string url = server.url();
  struct Case {
    const char* figure;
    int bodies;  // fetched at once
    const char* script;
  } cases[] = {
      {"peak memory of four fetch arrayBuffer() at once", 4,
       "const all = await Promise.all([1, 2, 3, 4].map(async () => (await fetch(url)).arrayBuffer()));"
       "return all.reduce((sum, b) => sum + b.byteLength, 0) / 4;"},
      {"peak memory of one fetch text()", 1, "return (await (await fetch(url)).text()).length;"},
  };
  const double mib = double(size) / (1 << 20);
  std::vector<bench::Row> rows;
  // A first start, unmeasured, that reads no body: the engine's own first costs are not the body's.
  // The text() case is last: the engine may keep the memory of its string after its start has ended.
  if (!fetchPeak(container, url, "await fetch(url); return size;", size)) return std::nullopt;
  for (const Case& c : cases) {
    std::optional<double> peak = fetchPeak(container, url, c.script, size);
    if (!peak) return std::nullopt;
    double each = *peak / double(size) / c.bodies;  // in body sizes, for each body fetched
    char figure[160], ratio[64];
    std::snprintf(figure, sizeof figure, "%s, %.0f MiB body (peak over the memory before)", c.figure, mib);
    std::snprintf(ratio, sizeof ratio, "%.2f bodies each", each);
    rows.push_back({figure, bench::FormatMebibytes(*peak / (1 << 20)),
                    bench::FormatMebibytes(mib * c.bodies) + " (the bodies)", ratio, "<= 1.5 bodies each",
                    quick ? std::nullopt : std::optional<bool>(each <= 1.5)});
  }
  return rows;
}

// The medians, in ms, of `rounds` downloads of `body` from `server`, alternating: the install's, curl's
// to its exit and curl's with its file then synced. Nothing when one failed, which it reports.
struct DownloadTimes {
  double ours, curl, durableCurl;
};
std::optional<DownloadTimes> timeDownloads(const Server& server, const std::string& body, const std::string& curlFile,
                                           int rounds) {
  const std::string sha256 = hexDigest(body);
  std::vector<double> ours, curl, durableCurl;
  for (int round = 0; round < rounds; ++round) {
    std::optional<double> downloaded = timeDownload(server.url(), sha256);
    if (!downloaded) return std::nullopt;
    ours.push_back(*downloaded);

    auto start = Clock::now();
    if (runProcess({"curl", "-sS", "-o", curlFile, server.url()}) != 0) {
      std::fprintf(stderr, "download_bench: curl failed\n");
      return std::nullopt;
    }
    curl.push_back(msSince(start));
    // As sync FILE does it, without the time of another process.
    int fd = ::open(curlFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
      std::fprintf(stderr, "download_bench: cannot sync %s\n", curlFile.c_str());
      return std::nullopt;
    }
    ::close(fd);
    durableCurl.push_back(msSince(start));
    fs::remove(curlFile);
  }
  return DownloadTimes{bench::Median(ours), bench::Median(curl), bench::Median(durableCurl)};
}

// The rows of the downloads of a bundle of `bytes`; nothing when one failed.
std::optional<std::vector<bench::Row>> downloadRows(size_t bytes, const std::string& curlFile, int rounds, bool quick) {
  const std::string body = bench::GenerateBundle(bytes);
  const double mib = double(body.size()) / (1 << 20);
  Server server(body);
  std::optional<DownloadTimes> times = timeDownloads(server, body, curlFile, rounds);
  if (!times) return std::nullopt;
  const std::string size = std::to_string(bytes >> 20) + " MB";
  double durableRatio = times->durableCurl / times->ours;  // our throughput over curl's
  return std::vector<bench::Row>{
      {"download and install " + size + " over loopback (throughput)", throughput(mib, times->ours),
       "curl -o, then sync: " + throughput(mib, times->durableCurl), bench::FormatRatio(durableRatio), ">= 0.95x",
       quick ? std::nullopt : std::optional<bool>(durableRatio >= 0.95)},
      {"  ... against curl -o alone, its file not synced", throughput(mib, times->ours),
       "curl -o: " + throughput(mib, times->curl), bench::FormatRatio(times->curl / times->ours), "(for reference)",
       std::nullopt},
  };
}

}  // namespace

int main(int argc, char** argv) {
  const auto [quick, rounds] = parseArguments(argc, argv);
  const size_t bytes = quick ? (1u << 20) : (10u << 20);
  const std::string body = bench::GenerateBundle(bytes);
  const double mib = double(body.size()) / (1 << 20);
  const std::string sha256 = hexDigest(body);

  bench::Container container("download");
  const std::string curlFile = container.dataHome() + "/curl.out";
  const std::string plainFile = container.dataHome() + "/plain.js";
  bench::WriteFile(plainFile, body);

  std::vector<bench::Row> rows;
  for (size_t size : {bytes, size_t(quick ? 2 : 100) << 20}) {
    std::optional<std::vector<bench::Row>> sized = downloadRows(size, curlFile, rounds, quick);
    if (!sized) return 1;
    rows.insert(rows.end(), sized->begin(), sized->end());
  }

  std::vector<double> hash, sha256sum;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    volatile bool same = hexDigest(body) == sha256;
    hash.push_back(msSince(start));
    if (!same) return 1;
    start = Clock::now();
    runProcess({"sh", "-c", "exec sha256sum \"$0\" > /dev/null", plainFile});
    sha256sum.push_back(msSince(start));
  }

  double hashMs = bench::Median(hash), sumMs = bench::Median(sha256sum);
  const size_t copies = quick ? 4 : 10;  // 4 MB, 100 MB
  auto [aloneMs, aloneSumMs] = hashAlone(body, copies, plainFile + ".hashed", rounds);
  rows.push_back({"SHA-256 of the bundle (time)", bench::FormatMilliseconds(hashMs),
                  "sha256sum: " + bench::FormatMilliseconds(sumMs), bench::FormatRatio(hashMs / sumMs), "",
                  std::nullopt});
  rows.push_back({"SHA-256 alone of " + std::to_string(size_t(mib) * copies) + " MB (throughput)",
                  throughput(mib * copies, aloneMs), "sha256sum: " + throughput(mib * copies, aloneSumMs),
                  bench::FormatRatio(aloneSumMs / aloneMs), "", std::nullopt});
  std::optional<std::vector<bench::Row>> fetchRows =
      fetchMemoryRows(container, quick ? (1u << 20) : (64u << 20), quick);
  if (!fetchRows) return 1;
  rows.insert(rows.end(), fetchRows->begin(), fetchRows->end());
  printRows(rows);
  return 0;
}
