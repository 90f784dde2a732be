// What the benchmarks share: the bundles they run, a container of their own, the figures they keep and
// the rows of the table that scripts/bench.sh prints.
//
// Every ratio is taken inside one run: both sides are measured by the same process, alternating, and
// each side's figure is the median of its samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bench {

// The component every generated bundle registers, under both names the harnesses mount: the in-process
// benchmarks' root view and the shell's own. Guarded, so the bare engine and node run the same file.
// The line bench/bare_engine writes to its standard output once the bundle's evaluation has ended.
inline constexpr const char* kBareEngineEvaluated = "bare_engine: evaluated\n";

inline constexpr const char* kRegisterComponents =
    "if (typeof tavrel !== \"undefined\") {\n"
    "  tavrel.registerComponent(\"Bench\", () => {});\n"
    "  tavrel.registerComponent(\"Tavrel\", () => {});\n"
    "}\n";

// A bundle shaped like a packed application of about `bytes` bytes: module factories full of functions
// and object literals, defined up front, and a tenth of them run at start. 0 gives the tiny bundle, a
// line of its own and the registration.
std::string GenerateBundle(size_t bytes);

struct BundleSize {
  const char* name;  // "tiny", "100k", "1.5m", "10m"
  size_t bytes;
};
inline constexpr BundleSize kBundleSizes[] = {
    {"tiny", 0}, {"100k", 100 * 1024}, {"1.5m", 1536 * 1024}, {"10m", 10 * 1024 * 1024}};

// Bundles that users run: files that Debian ships, each with kRegisterComponents appended. Named by
// TAVREL_BENCH_BUNDLES, "NAME=PATH" entries separated by ':' (scripts/bench.sh sets it); none without
// it. Throws std::runtime_error for an entry it cannot read.
struct RealBundle {
  std::string name, path;
  size_t bytes;  // the file's own size
};
std::vector<RealBundle> RealBundles();
// The text of a real bundle: the file, then the registration.
std::string RealBundleText(const RealBundle& bundle);

// The folder of the running executable.
std::string ExecutableFolder();

// Writes `text` to `path`, making its folders. Throws std::runtime_error when it cannot.
void WriteFile(const std::string& path, const std::string& text);

// A fresh application container for a benchmark, on the disk the build lives on (not a memory file
// system, where a sync costs nothing): XDG_DATA_HOME points into it while it lives, XDG_RUNTIME_DIR at
// a "run" folder of mode 0700 in it. Removed with everything in it when it goes.
class Container {
 public:
  explicit Container(const std::string& purpose);
  ~Container();
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  const std::string& dataHome() const { return root_; }
  std::string runtimeDir() const { return root_ + "/run"; }
  std::string container() const { return root_ + "/Tavrel"; }
  std::string storePath() const { return container() + "/Library/Preferences/bundleSettings.sqlite"; }
  // Documents/bundles/<name>/index.ios.bundle, the location a downloaded bundle of that name has.
  std::string bundlePath(const std::string& name) const;

  // Writes the bundle record straight through SQLite and closes it, so that no connection of this
  // process is left open on the store: binaryVersion "1.0.0", current, old "default", retry. The
  // write-ahead log is left in place, as the shell leaves it. Not through bundle_record: its store
  // stays open in this process for the process's life, which changes what a child's start meets (the
  // log's index is rebuilt only by a store that no other process holds open), and it writes
  // binaryVersion only in a start's reset, so it cannot plant a record without a start.
  void writeRecord(const std::string& current, int64_t retry) const;
  // Folds the store's log into its file and removes the log, as SQLite's last connection does when
  // it closes normally (the state an older shell or a copied container may leave).
  void foldLog() const;

 private:
  std::string root_;
};

// Samples of one side of a comparison, in any unit.
double Median(std::vector<double> samples);

// One row of the printed table. `ratio` is this project over the baseline; `met` says whether the goal
// holds (nothing when the row has no goal of its own or the run was too short to tell).
struct Row {
  std::string figure, project, baseline, ratio, goal;
  std::optional<bool> met;
};

// Appends `rows` to the table file named by --table=FILE, if one was given (see TakeTableArgument).
void AppendRows(const std::vector<Row>& rows);
// Removes --table=FILE from the arguments and remembers the file. Returns the arguments left.
std::vector<char*> TakeTableArgument(int argc, char** argv);

// "12.3 ms", "840 µs", "1.48 MiB": numbers with a unit that suits their size.
std::string FormatMilliseconds(double ms);
std::string FormatMicroseconds(double us);
std::string FormatMebibytes(double mib);
std::string FormatRatio(double ratio);

}  // namespace bench
