// Downloaded bundle files that are damaged: cut short, not UTF-8, a NUL byte inside, 100 MB of
// damage, empty, missing, or a folder where the file should be. The real shell ends each start through
// the script runtime's fatal path (status 70) with a log line that says why, never hangs, and counts the
// start like any failed one: after two such starts the old bundle (here the built-in one) runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/support/bundle_record.h"
#include "tests/support/shell_process.h"
#include "tests/support/temp_container.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kFatal = "Tavrel: fatal: ";
// Generous: a start that takes this long is a hang, not a slow start.
constexpr int kStartTimeoutMs = 60000;

std::string goodBundle() {
  return "const probeName = \"B\";\n" +
         TempContainer::readFile(std::string(std::getenv("TAVREL_FIXTURES")) + "/reliability/store_probe.js");
}

// Writes `size` bytes: `head`, then `fill` repeated, without holding 100 MB in memory.
void writeLarge(const std::string& path, const std::string& head, char fill, size_t size) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << head;
  std::string block(1 << 20, fill);
  for (size_t left = size - head.size(); left > 0;) {
    size_t n = std::min(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

struct BadBundle {
  std::string name;
  std::function<void(const std::string& path)> make;
  std::function<std::string()> reason;  // in the fatal line; made at test time, as it may read the fixture
};

std::function<std::string()> text(const char* reason) {
  return [reason] { return std::string(reason); };
}
void PrintTo(const BadBundle& c, std::ostream* os) { *os << c.name; }

constexpr size_t k100MB = 100u * 1024 * 1024;

const BadBundle kBadBundles[] = {
    {"CutShort",
     [](const std::string& path) {
       std::string bundle = goodBundle();
       TempContainer::writeFile(path, bundle.substr(0, bundle.size() / 2));
     },
     text("uncaught exception in the bundle: SyntaxError")},
    {"NotUTF8",
     [](const std::string& path) {
       std::string bundle = goodBundle();
       bundle.insert(bundle.find("running"), "\xc3\x28\xff");
       TempContainer::writeFile(path, bundle);
     },
     [] {
       return "is not UTF-8 text: bytes that are not UTF-8 at byte " + std::to_string(goodBundle().find("running"));
     }},
    {"NulByte",
     // Everything before the NUL byte is a whole, working bundle: it must not run as if it were all.
     [](const std::string& path) { TempContainer::writeFile(path, goodBundle() + std::string(1, '\0') + "x();\n"); },
     [] { return "is not UTF-8 text: a NUL byte at byte " + std::to_string(goodBundle().size()); }},
    {"CutShort100MB",
     [](const std::string& path) { writeLarge(path, goodBundle() + "const padding = \"", 'x', k100MB); },
     text("uncaught exception in the bundle: SyntaxError")},
    {"ZeroFilled100MB", [](const std::string& path) { writeLarge(path, "", '\0', k100MB); },
     text("is not UTF-8 text: a NUL byte at byte 0")},
    {"Empty", [](const std::string& path) { TempContainer::writeFile(path, ""); },
     text("the bundle registered no component named \"Tavrel\"")},
    {"Missing", [](const std::string& path) { fs::create_directories(fs::path(path).parent_path()); },
     text("cannot read the bundle: ")},
    {"FolderInstead", [](const std::string& path) { fs::create_directories(path); }, text("cannot read the bundle: ")},
};

class BadBundles : public ::testing::TestWithParam<BadBundle> {
 protected:
  std::string location() const { return container_.documents() + "/bundles/B/index.ios.bundle"; }
  TempContainer container_;
};

TEST_P(BadBundles, EndEachStartThroughTheFatalPathAndCountItUntilTheOldBundleRuns) {
  const BadBundle& c = GetParam();
  c.make(location());
  BundleRecord::installed("B", "default", 0).store();

  for (int64_t start = 1; start <= 2; ++start) {
    SCOPED_TRACE("counted start " + std::to_string(start));
    ShellProcess shell({TavrelExecutable()});
    ASSERT_EQ(shell.wait(kStartTimeoutMs), 70) << shell.output();
    EXPECT_EQ(shell.linesWith("JsBundleUpdate: using=file://" + location()).size(), 1u) << shell.output();
    std::vector<std::string> fatal = shell.linesWith(kFatal);
    ASSERT_EQ(fatal.size(), 1u) << shell.output();
    EXPECT_NE(fatal[0].find(c.reason()), std::string::npos) << fatal[0];
    EXPECT_TRUE(shell.linesWith("store probe: running").empty()) << "the damaged bundle ran:\n" << shell.output();
    EXPECT_EQ(BundleRecord::stored(), BundleRecord::installed("B", "default", start));
  }

  // The third start decides on retry 2: B has failed and the old bundle, the built-in one, runs.
  ShellProcess shell({TavrelExecutable()});
  ASSERT_TRUE(shell.waitForLine("app: mounted with", kStartTimeoutMs)) << shell.output();
  EXPECT_EQ(shell.linesWith("JsBundleUpdate: currentFailed=1").size(), 1u) << shell.output();
  EXPECT_EQ(shell.linesWith("JsBundleUpdate: using=null").size(), 1u) << shell.output();
  EXPECT_TRUE(shell.linesWith(kFatal).empty()) << shell.output();
  shell.signal(SIGTERM);
  EXPECT_EQ(shell.wait(), 0) << shell.output();
  EXPECT_EQ(BundleRecord::stored(), BundleRecord::installed("B", "default", 3));
}

INSTANTIATE_TEST_SUITE_P(Table, BadBundles, ::testing::ValuesIn(kBadBundles),
                         [](const ::testing::TestParamInfo<BadBundle>& info) { return info.param.name; });

}  // namespace
