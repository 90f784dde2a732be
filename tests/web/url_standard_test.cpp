// URL and URLSearchParams against the web-platform-tests data of the URL standard (tests/web/data/url):
// every case runs in the real shell and, live, under node; each case node passes, the shell passes too.
// Hosts that are not plain ASCII map through libidn2, which the shell opens on the first such host.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "tests/support/shell_process.h"
#include "tests/support/temp_container.h"

namespace {

std::string DataFile(const std::string& name) {
  return std::string(std::getenv("TAVREL_FIXTURES")) + "/../web/data/url/" + name;
}
std::string WebFixture(const std::string& name) { return std::string(std::getenv("TAVREL_FIXTURES")) + "/web/" + name; }

std::string Node() {
  for (const char* path : {"/usr/bin/node", "/usr/bin/nodejs"})
    if (::access(path, X_OK) == 0) return path;
  return "";
}

// Runs the three files' cases, one "case: <file> <index> ok" line each (or "bad" and what differed),
// then the seven cases of dot segments, userinfo and scheme-relative input, and "url: done".
constexpr const char* kRunner = R"JS(
const keys = ["href", "origin", "protocol", "username", "password", "host", "hostname", "port", "pathname", "search", "hash"];
const print = (line) => console.log(line);
const differences = (url, expected) =>
  Object.keys(expected).filter((k) => k !== "comment" && url[k] !== expected[k]).map((k) => k + "=" + JSON.stringify(url[k]));
urlData.urltestdata.forEach((t, i) => {
  if (typeof t !== "object") return;
  let bad;
  try {
    const url = t.base === null || t.base === undefined ? new URL(t.input) : new URL(t.input, t.base);
    bad = t.failure ? ["parsed as " + url.href] : differences(url, Object.fromEntries(keys.filter((k) => k in t).map((k) => [k, t[k]])));
  } catch (e) {
    bad = t.failure ? [] : ["threw " + e.name];
  }
  print("case: urltestdata " + i + (bad.length ? " bad " + JSON.stringify(t.input) + " " + bad.join(" ") : " ok"));
});
let index = 0;
for (const [attribute, cases] of Object.entries(urlData.setters)) {
  if (attribute === "comment") continue;
  for (const t of cases) {
    let bad;
    try {
      const url = new URL(t.href);
      url[attribute] = t.new_value;
      bad = differences(url, t.expected);
    } catch (e) {
      bad = ["threw " + e.name];
    }
    print("case: setters " + index++ + (bad.length ? " bad " + attribute + " " + JSON.stringify(t.href) + " " + JSON.stringify(t.new_value) + " " + bad.join(" ") : " ok"));
  }
}
urlData.toascii.forEach((t, i) => {
  if (typeof t !== "object") return;
  let bad;
  try {
    const url = new URL("https://" + t.input + "/x");
    bad = t.output === null ? ["parsed as " + url.host] : differences(url, { host: t.output, hostname: t.output, pathname: "/x" });
  } catch (e) {
    bad = t.output === null ? [] : ["threw " + e.name];
  }
  print("case: toascii " + i + (bad.length ? " bad " + JSON.stringify(t.input) + " " + bad.join(" ") : " ok"));
});
for (const [input, base, field] of [
  ["/%2e%2E/x", "http://h/a/b", "href"], ["foo:a/../b", undefined, "href"], ["http://%41.com/", undefined, "host"],
  ["http://exa%41mple/", undefined, "host"], ["http://a@b@c/", undefined, "href"], ["http:host/path", undefined, "href"],
  ["http:/host/path", undefined, "href"],
]) {
  let value;
  try {
    value = new URL(input, base)[field];
  } catch (e) {
    value = "threw " + e.name;
  }
  print("explicit: " + input + " " + field + " = " + value);
}
print("url: done");
if (typeof tavrel !== "undefined") tavrel.registerComponent("Tavrel", () => {});
)JS";

struct Figures {
  std::map<std::string, std::map<std::string, std::string>> cases;  // file → index → the line's rest
  int passed(const std::string& file) const {
    int n = 0;
    for (const auto& [index, rest] : cases.at(file)) n += rest == "ok";
    return n;
  }
};

Figures Read(const std::string& output) {
  Figures figures;
  for (const std::string& line : LinesWith(output, "case: ")) {
    size_t file = line.find(' ');
    size_t index = line.find(' ', file + 1);
    size_t rest = line.find(' ', index + 1);
    figures.cases[line.substr(file + 1, index - file - 1)][line.substr(index + 1, rest - index - 1)] =
        line.substr(rest + 1);
  }
  return figures;
}

class URLStandard : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Node().empty()) << "node is missing: bash scripts/install-deps.sh installs Debian's nodejs";
  }

  // A package of its own: a copy of the executable with `bundle` as its main.jsbundle.
  std::string package(const std::string& bundle, const std::string& name = "Custom") {
    std::string dir = container_.dataHome() + "/" + name + ".app";
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(TavrelExecutable(), dir + "/Tavrel", std::filesystem::copy_options::overwrite_existing);
    TempContainer::writeFile(dir + "/main.jsbundle", bundle);
    return dir + "/Tavrel";
  }

  std::string node(const std::string& script) {
    std::string path = container_.dataHome() + "/node-script.js";
    TempContainer::writeFile(path, script);
    std::string output;
    EXPECT_EQ(RunToEnd({Node(), WebFixture("node_runner.js"), path}, &output), 0) << output;
    return output;
  }

  TempContainer container_;
};

// Cases node passes and the shell does not yet, each with why: printed, and held to failing. libidn2 holds a
// label to IDNA2008's list of code points, stricter than the UTS #46 tables the URL standard maps with:
// symbols such as U+2020 and U+2603 are refused outright, and no flag of its API lifts that (so a
// Punycode encoder of our own would not help; a UTS #46 library would).
const std::map<std::pair<std::string, std::string>, const char*> kKnownDifferences = {
    {{"toascii", "34"},
     "a 64-character label ending in U+2020: libidn2 refuses the code point, GLib's IDNA 2003 the length"},
};

TEST_F(URLStandard, EveryCaseNodePassesTheShellPassesToo) {
  std::string script = "const urlData = {urltestdata: " + TempContainer::readFile(DataFile("urltestdata.json")) +
                       ",\nsetters: " + TempContainer::readFile(DataFile("setters_tests.json")) +
                       ",\ntoascii: " + TempContainer::readFile(DataFile("toascii.json")) + "};\n" + kRunner;
  std::string nodeOutput = node(script);
  ShellProcess shell({package(script)});
  ASSERT_TRUE(shell.waitForLine("url: done", 120000)) << shell.output();
  shell.signal(SIGTERM);
  EXPECT_EQ(shell.wait(), 0);
  std::string ourOutput = shell.output();

  Figures theirs = Read(nodeOutput);
  Figures ours = Read(ourOutput);
  for (const char* file : {"urltestdata", "setters", "toascii"}) {
    ASSERT_GT(theirs.cases[file].size(), 40u) << file << ": " << nodeOutput;
    ASSERT_EQ(ours.cases[file].size(), theirs.cases[file].size()) << file;
    std::vector<std::string> nodeFails;
    for (const auto& [index, rest] : theirs.cases[file]) {
      if (rest != "ok") {
        nodeFails.push_back(index + " " + rest);
        continue;
      }
      if (auto known = kKnownDifferences.find({file, index}); known != kKnownDifferences.end()) {
        std::cout << "  known difference " << file << " " << index << ": " << known->second << "\n";
        EXPECT_NE(ours.cases[file][index], "ok") << file << " case " << index << " passes now: drop it from the table";
        continue;
      }
      EXPECT_EQ(ours.cases[file][index], "ok") << file << " case " << index;
    }
    std::cout << file << ": ours " << ours.passed(file) << "/" << ours.cases[file].size() << ", node "
              << theirs.passed(file) << "/" << theirs.cases[file].size() << "\n";
    for (const std::string& fail : nodeFails) std::cout << "  node fails " << file << " " << fail << "\n";
  }

  // Dot segments, %2e among them, never climb above the root; an opaque path keeps its dots.
  const std::vector<std::string> explicitCases = {
      "explicit: /%2e%2E/x href = http://h/x",
      "explicit: foo:a/../b href = foo:a/../b",
      "explicit: http://%41.com/ host = a.com",
      "explicit: http://exa%41mple/ host = exaample",
      "explicit: http://a@b@c/ href = http://a%40b@c/",
      "explicit: http:host/path href = http://host/path",
      "explicit: http:/host/path href = http://host/path",
  };
  EXPECT_EQ(LinesWith(nodeOutput, "explicit: "), explicitCases);
  EXPECT_EQ(LinesWith(ourOutput, "explicit: "), explicitCases);
}

// The IDNA library stays out of a start until a script parses a host that needs it.
TEST_F(URLStandard, TheIDNALibraryIsOpenedOnTheFirstNonASCIIHost) {
  const std::string registration = "tavrel.registerComponent(\"Tavrel\", () => {});\n";
  {
    ShellProcess shell(
        {package("console.log('idn: ' + new URL('http://Example.COM/a').host + ' ' + "
                 "new URL('http://[::1]/').host);\n" +
                 registration)});
    ASSERT_TRUE(shell.waitForLine("idn: example.com [::1]")) << shell.output();
    EXPECT_EQ(MappedLibraries(shell.pid(), "libidn2"), std::vector<std::string>{}) << "with ASCII hosts only";
    shell.signal(SIGTERM);
    EXPECT_EQ(shell.wait(), 0) << shell.output();
  }
  ShellProcess shell(
      {package("console.log('idn: ' + new URL('https://fa\\u00df.ExAmPlE/').host);\n" + registration, "Second")});
  ASSERT_TRUE(shell.waitForLine("idn: xn--fa-hia.example")) << shell.output();
  EXPECT_EQ(MappedLibraries(shell.pid(), "libidn2").size(), 1u) << "after a non-ASCII host";
  shell.signal(SIGTERM);
  EXPECT_EQ(shell.wait(), 0) << shell.output();
}

}  // namespace
