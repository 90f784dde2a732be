// What an update of a bundle with assets costs on the wire. A release of index.ios.bundle and twenty
// assets (script and style files that Debian ships, data files, and images as incompressible bytes)
// is published with tavrel-device and served by the real nginx with docs/hosting/nginx.conf; a device
// (the release flow in this process, with a container of its own) installs it, then the next
// release, in which one asset changed. nginx's log says what went over the wire for each: the goal of
// the update is the changed file's zstd form and the manifest, nothing else. Then the zstd forms
// publish wrote against `zstd -19` (Debian's zstd) on the same files, in bytes.
//
// release_bench [--quick] [--table=FILE]   (--quick: smaller assets)
#include <glib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>

#include "bench/bench_support.h"
#include "bundle_update/install/release_sync.h"
#include "platform/foundation/ns_bundle.h"
#include "tests/support/nginx_server.h"

namespace {

namespace fs = std::filesystem;

std::string run(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  g_autofree gchar* out = nullptr;
  g_autofree gchar* err = nullptr;
  gint status = 0;
  g_autoptr(GError) error = nullptr;
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &status, &error))
    throw std::runtime_error(std::string("cannot run ") + arguments[0] + ": " + error->message);
  if (!g_spawn_check_wait_status(status, nullptr))
    throw std::runtime_error(arguments[0] + " " + arguments[1] + " failed: " + (err ? err : "") + (out ? out : ""));
  return out ? out : "";
}

std::string readFile(const std::string& path) {
  g_autofree gchar* text = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(path.c_str(), &text, &size, nullptr)) throw std::runtime_error("cannot read " + path);
  return std::string(text, size);
}

// The folder of one release: the bundle, then the assets, the same for every seed but `changed`.
void makeRelease(const std::string& folder, bool quick, int changedGeneration) {
  fs::remove_all(folder);
  std::mt19937 random(7);
  size_t scale = quick ? 8 : 1;
  bench::WriteFile(folder + "/index.ios.bundle", bench::GenerateBundle(1536 * 1024 / scale));
  // Script and style files users ship beside a bundle; a generated one where Debian's is absent.
  const char* shipped[] = {"/usr/share/javascript/lodash/lodash.js", "/usr/share/javascript/d3/d3.js",
                           "/usr/share/javascript/vue/vue.js", "/usr/share/javascript/three/three.module.js",
                           "/usr/share/javascript/pdf/pdf.js"};
  int n = 0;
  for (const char* path : shipped) {
    std::string text = fs::exists(path) ? readFile(path) : bench::GenerateBundle(200 * 1024);
    if (quick) text.resize(std::min<size_t>(text.size(), 64 * 1024));
    bench::WriteFile(folder + "/assets/js/lib" + std::to_string(n++) + ".js", text);
  }
  // Images: bytes that do not compress, of sizes images have.
  for (int i = 0; i < 10; ++i) {
    std::string bytes(size_t(20 + 18 * i) * 1024 / scale, '\0');
    for (char& c : bytes) c = char(random());
    bench::WriteFile(folder + "/assets/img/picture" + std::to_string(i) + ".png", bytes);
  }
  // Data the application reads: text that compresses well; the first one changes between releases.
  for (int i = 0; i < 5; ++i) {
    std::ostringstream data;
    data << "{\"generation\": " << (i == 0 ? changedGeneration : 0) << ", \"rows\": [\n";
    for (int row = 0; row < int(4000 / scale); ++row)
      data << "  {\"id\": " << row << ", \"name\": \"item " << row * 7 + i << "\", \"price\": " << (row * 13) % 997
           << "},\n";
    data << "  null]}\n";
    bench::WriteFile(folder + "/assets/data/table" + std::to_string(i) + ".json", data.str());
  }
}

// What nginx sent since the log had `seen` lines: bytes with headers, by path.
std::map<std::string, uint64_t> sentSince(const NginxServer& nginx, size_t& seen) {
  std::map<std::string, uint64_t> sent;
  std::istringstream lines(nginx.bytesLog());
  std::string line;
  size_t at = 0;
  while (std::getline(lines, line)) {
    if (at++ < seen) continue;
    std::istringstream fields(line);
    uint64_t bytes = 0, asked = 0;
    std::string path;
    fields >> bytes >> asked >> path;
    sent[path] += bytes + asked;
  }
  seen = at;
  return sent;
}

release_sync::Synced sync(const std::string& url, const std::string& running) {
  release_sync::Options o;
  o.url = url;
  o.channel = "production";
  o.allowHTTP = true;
  o.force = true;
  o.running = running;
  std::optional<Result<release_sync::Synced>> result;
  auto operation = release_sync::sync(o, nullptr, nullptr, [&](const Result<release_sync::Synced>& s) { result = s; });
  while (!result) g_main_context_iteration(nullptr, TRUE);
  if (!result->ok()) throw std::runtime_error("the sync failed: " + result->status().message());
  if (!(*result)->installed) throw std::runtime_error("the sync installed nothing: " + (*result)->check.message);
  return **result;
}

uint64_t fileSize(const std::string& path) {
  std::error_code error;
  uint64_t size = fs::file_size(path, error);
  return error ? 0 : size;
}

int benchMain(bool quick) {
  bench::Container container("release");
  std::string root = container.dataHome();
  std::string package = root + "/Tavrel.app", site = root + "/site", keys = root + "/keys";
  bench::WriteFile(package + "/main.jsbundle", "1;");
  fs::create_directories(site);
  fs::create_directories(keys);
  NSBundle::setMainBundlePath(package);
  run({TAVREL_DEVICE_TOOL, "make-release-key", keys});
  fs::copy_file(keys + "/release.pub", package + "/release-keys.pub");
  NginxServer nginx(site);
  std::string url = nginx.url("/");
  size_t seen = 0;
  auto publish = [&](const std::string& id, int generation) {
    std::string folder = root + "/" + id;
    makeRelease(folder, quick, generation);
    run({TAVREL_DEVICE_TOOL, "publish", folder, id, site, "--channel", "production", "--key", keys + "/release.key"});
    return folder;
  };

  std::string v1 = publish("v1", 1);
  release_sync::Synced first = sync(url, "default");
  std::map<std::string, uint64_t> firstSent = sentSince(nginx, seen);
  std::string v2 = publish("v2", 2);
  release_sync::Synced second = sync(url, first.folder);
  std::map<std::string, uint64_t> secondSent = sentSince(nginx, seen);

  // What the update should have cost: the changed file's zstd form (or the file) and the manifest.
  std::string changed = v2 + "/assets/data/table0.json";
  std::string changedHash = [&] {
    std::string bytes = readFile(changed);
    g_autofree gchar* sha =
        g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    return std::string(sha);
  }();
  // The changed file in whichever form came: a patch, its zstd form or the file.
  auto isChanged = [&](const std::string& path) { return path.rfind("/files/" + changedHash, 0) == 0; };
  uint64_t goal = secondSent["/channels/production.signed"];
  uint64_t total = 0, other = 0;
  std::string others, changedForm;
  for (const auto& [path, bytes] : secondSent) {
    total += bytes;
    if (isChanged(path)) {
      goal += bytes;
      changedForm = path.substr(std::string("/files/").size() + 64);
    } else if (path != "/channels/production.signed") {
      other += bytes;
      others += " " + path;
    }
  }
  uint64_t folderBytes = 0, folderFiles = 0;
  for (const auto& entry : fs::recursive_directory_iterator(v2))
    if (entry.is_regular_file()) folderBytes += entry.file_size(), ++folderFiles;
  uint64_t firstTotal = 0;
  for (const auto& [path, bytes] : firstSent) firstTotal += bytes;

  // The zstd forms publish wrote against zstd -19 on the same files.
  uint64_t ours = 0, reference = 0, plain = 0;
  for (const auto& entry : fs::recursive_directory_iterator(v1)) {
    if (!entry.is_regular_file()) continue;
    std::string bytes = readFile(entry.path());
    g_autofree gchar* sha =
        g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    uint64_t compressed = fileSize(site + "/files/" + sha + ".zst");
    ours += compressed ? compressed : bytes.size();
    uint64_t cli = std::stoull(run({"sh", "-c", "zstd -19 -q -c \"$1\" | wc -c", "sh", entry.path()}));
    reference += std::min<uint64_t>(cli, bytes.size());  // a publisher would send the file where zstd grows it
    plain += bytes.size();
  }

  std::printf("update of %llu files (%llu bytes), one changed: %llu bytes over the wire, headers included\n",
              (unsigned long long)folderFiles, (unsigned long long)folderBytes, (unsigned long long)total);
  std::printf("  the changed file (as %s) and the manifest: %llu bytes; anything else: %llu bytes (%s)\n",
              changedForm.empty() ? "the file" : changedForm.c_str(), (unsigned long long)goal,
              (unsigned long long)other, others.empty() ? "none" : others.c_str());
  std::printf("  device: %s\n", second.transfer ? release_state::transferText(*second.transfer).c_str() : "-");
  std::printf("first install: %llu bytes over the wire; %s\n", (unsigned long long)firstTotal,
              first.transfer ? release_state::transferText(*first.transfer).c_str() : "-");
  std::printf("zstd forms of v1: %llu bytes; zstd -19: %llu bytes; files: %llu bytes\n", (unsigned long long)ours,
              (unsigned long long)reference, (unsigned long long)plain);

  double wireRatio = goal ? double(total) / double(goal) : 0;
  double zstdRatio = reference ? double(ours) / double(reference) : 0;
  bench::AppendRows({
      {"update of 21 files, one changed: bytes over the wire", std::to_string(total) + " B",
       std::to_string(goal) + " B (that file's form + manifest)", bench::FormatRatio(wireRatio),
       "nothing else (the key list's 404 aside)", other <= secondSent["/keys.signed"]},
      {"first install of 21 files: bytes over the wire",
       std::to_string(firstTotal) + " B",
       std::to_string(plain) + " B (the files)",
       bench::FormatRatio(double(firstTotal) / double(plain)),
       "",
       {}},
      {"zstd forms publish writes, in bytes", std::to_string(ours) + " B", std::to_string(reference) + " B (zstd -19)",
       bench::FormatRatio(zstdRatio), "<= 1.00", zstdRatio <= 1.0},
  });
  NSBundle::setMainBundlePath("");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = bench::TakeTableArgument(argc, argv);
  bool quick = false;
  for (size_t i = 1; i < args.size(); ++i)
    if (std::strcmp(args[i], "--quick") == 0) quick = true;
  try {
    return benchMain(quick);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "release_bench: %s\n", e.what());
    return 1;
  }
}
