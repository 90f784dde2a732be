// The web globals in the real shell: a bundle that uses each of them gives, line by line, what node
// gives for the same script; they stay out of the way of a bundle until it reads them, a group at a
// time, and out of its way after; and the real bundles that Debian ships evaluate and work in the
// shell as they do under node.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/shell_process.h"
#include "tests/support/temp_container.h"

namespace {

// TAVREL_FIXTURES must be set, as a std::string cannot be built from a null pointer.
// "debian/vue.js" gives a path ending in /web/debian/vue.js.
std::string WebFixture(const std::string& name) { return std::string(std::getenv("TAVREL_FIXTURES")) + "/web/" + name; }

// Takes the first of the two paths that is executable. The empty string means neither is, which
// SetUp turns into a failure before a test body can run it.
std::string Node() {
  for (const char* path : {"/usr/bin/node", "/usr/bin/nodejs"})
    if (::access(path, X_OK) == 0) return path;
  return "";
}

// Tests hand one script to node() and to package(), then compare only the lines with the script's
// own prefix, so whatever else either program prints does not matter. googletest builds a new
// fixture object for each test, so no test sees another's container.
class WebGlobals : public ::testing::Test {
 protected:
  // A package of its own: a copy of the executable with `bundle` as its main.jsbundle.
  std::string package(const std::string& bundle) {
    std::string dir = container_.dataHome() + "/Custom.app";
    std::filesystem::create_directories(dir);
    // Without overwrite_existing, a second call in the same test would throw here, because the
    // folder's name is fixed.
    std::filesystem::copy_file(TavrelExecutable(), dir + "/Tavrel", std::filesystem::copy_options::overwrite_existing);
    TempContainer::writeFile(dir + "/main.jsbundle", bundle);
    return dir + "/Tavrel";
  }

  // The shell's output on `bundle` until a line holds `last`, then SIGTERM.
  std::string runUntil(const std::string& bundle, const std::string& last) {
    ShellProcess shell({package(bundle)});
    // EXPECT rather than ASSERT: ASSERT cannot be used in a function that returns a value, and
    // after a miss the shell must still be stopped and its output returned.
    EXPECT_TRUE(shell.waitForLine(last)) << shell.output();
    shell.signal(SIGTERM);
    // Exit status 0 is part of what is tested: SIGTERM has to lead to an orderly end.
    EXPECT_EQ(shell.wait(), 0) << shell.output();
    return shell.output();
  }

  // Node's output on `script`, run as a plain script in its global scope, as the shell runs a bundle.
  std::string node(const std::string& script) {
    std::string path = container_.dataHome() + "/node-script.js";
    TempContainer::writeFile(path, script);
    std::string output;
    // A failing node is recorded here, but the output is still returned, so the caller's checks on
    // its lines run as well.
    EXPECT_EQ(RunToEnd({Node(), WebFixture("node_runner.js"), path}, &output), 0) << output;
    return output;
  }

  // A fatal failure in SetUp keeps the test body from running, so a missing node fails the test
  // instead of skipping it. DebianBundles inherits this.
  void SetUp() override {
    ASSERT_FALSE(Node().empty()) << "node is missing: bash scripts/install-deps.sh installs Debian's nodejs";
  }

  TempContainer container_;
};

TEST_F(WebGlobals, EachGlobalGivesWhatNodeGivesForTheSameScript) {
  std::string script = TempContainer::readFile(WebFixture("globals.js"));
  std::vector<std::string> expected = LinesWith(node(script), "web: ");
  // Guards the comparison below: if the script printed little or nothing under node, two equally
  // short lists would otherwise agree.
  ASSERT_GT(expected.size(), 120u);
  ASSERT_EQ(expected.back(), "web: done = true");
  std::vector<std::string> got = LinesWith(runUntil(script, "web: done = true"), "web: ");
  for (size_t i = 0; i < std::max(expected.size(), got.size()); ++i)
    EXPECT_EQ(i < got.size() ? got[i] : "(none)", i < expected.size() ? expected[i] : "(none)") << "line " << i;
}

TEST_F(WebGlobals, StandAsAccessorsUntilReadAndLogWhatNoCallerCanCatch) {
  std::string output = runUntil(TempContainer::readFile(WebFixture("lazy.js")), "lazy: done");
  // These lines are written out here instead of being taken from node, which this test does not
  // run.
  EXPECT_EQ(LinesWith(output, "lazy: "), (std::vector<std::string>{
                                             "lazy: before function false true",
                                             "lazy: assigned mine",
                                             "lazy: after 2 function true false mine function",
                                             "lazy: enumerable ",
                                             "lazy: deleted undefined function",
                                             "lazy: same true true",
                                             "lazy: the next listener runs",
                                             "lazy: the next microtask runs",
                                             "lazy: done",
                                         }));
  std::vector<std::string> logged = LinesWith(output, "Tavrel: uncaught exception in ");
  // Must be fatal, since the next two checks index the list. The listener's exception is logged
  // before the microtask's.
  ASSERT_EQ(logged.size(), 2u) << output;
  EXPECT_NE(logged[0].find("in an event listener: TypeError: boom in a listener (file://"), std::string::npos);
  EXPECT_NE(logged[1].find("in a microtask: Error: boom in a microtask (file://"), std::string::npos);
}

TEST_F(WebGlobals, TheFirstReadOfANameMakesItsGroupAndNoOther) {
  std::string output = runUntil(TempContainer::readFile(WebFixture("groups.js")), "groups: done");
  // The names made so far, in a fixed order and not the order of making: queueMicrotask is read
  // before performance, yet stands after it in the last list.
  const std::string before = "URL URLSearchParams TextEncoder TextDecoder atob btoa structuredClone DOMException";
  const std::string events = before + " Event EventTarget AbortController AbortSignal";
  EXPECT_EQ(LinesWith(output, "groups: "),
            (std::vector<std::string>{
                "groups: the start = function | made: none",
                "groups: URL = 1 | made: URL URLSearchParams",
                "groups: TextEncoder = 2 | made: URL URLSearchParams TextEncoder TextDecoder",
                "groups: btoa = aGk= | made: URL URLSearchParams TextEncoder TextDecoder atob btoa",
                // DOMException, when atob first needs it.
                "groups: atob of no base64 = threw InvalidCharacterError | made: URL URLSearchParams TextEncoder "
                "TextDecoder atob btoa DOMException",
                "groups: structuredClone = 2 | made: " + before,
                "groups: AbortController = false | made: " + events,
                "groups: structuredClone of an EventTarget = threw DataCloneError | made: " + events,
                "groups: queueMicrotask = function | made: " + events + " queueMicrotask",
                "groups: performance = true | made: " + events + " performance queueMicrotask",
                "groups: done",
            }));
}

TEST_F(WebGlobals, WhatABundleDoesToTheNamesStaysAndTheirGettersKeepWorking) {
  std::string output = runUntil(TempContainer::readFile(WebFixture("names.js")), "names: done");
  // The same error is expected whether performance.now is called on another object or on a getter.
  const std::string notTheirs = "threw Error: a web function was called without its object";
  EXPECT_EQ(LinesWith(output, "names: "),
            (std::vector<std::string>{
                "names: URL, URLSearchParams deleted before = 1 undefined",
                "names: TextEncoder, TextDecoder defined before = 1 mine",
                "names: AbortController, EventTarget assigned before in strict code = false function mine",
                "names: atob's getter after atob was assigned = function mine true",
                "names: btoa's getter on another object = true",
                "names: performance's getter after performance was assigned = number 1",
                "names: performance's getter twice = true",
                "names: structuredClone's getter after it was defined unconfigurable = function fixed",
                "names: URL's getter after URL was deleted = function undefined",
                "names: performance.now on another object = " + notTheirs,
                "names: performance.now on a getter = " + notTheirs,
                "names: a getter on its own = function",
                "names: done",
            }));
}

// A file a Debian package ships, and a small use of it (tests/fixtures/web/debian/<name>.js).
struct DebianBundle {
  // Picks the script debian/<name>.js and also ends the test's name, so it must be unique and keep
  // to characters googletest allows there.
  const char* name;
  // Used only in the message that says what to install when the file is missing.
  const char* package;
  const char* path;
};

// WebGlobals already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class DebianBundles : public WebGlobals, public ::testing::WithParamInterface<DebianBundle> {};

TEST_P(DebianBundles, EvaluateAndWorkInTheShellAsUnderNode) {
  const DebianBundle& b = GetParam();
  ASSERT_TRUE(std::filesystem::exists(b.path))
      << b.path << " is missing: bash scripts/install-deps.sh installs " << b.package;
  // Library and use are joined into one script so that the use sees the library's globals. The
  // newline between them ends a last line that might be a comment. Under node, typeof lets the
  // undeclared tavrel be tested without throwing.
  std::string script = TempContainer::readFile(b.path) + "\n" +
                       TempContainer::readFile(WebFixture(std::string("debian/") + b.name + ".js")) +
                       "\nif (typeof tavrel !== \"undefined\") tavrel.registerComponent(\"Tavrel\", () => {});\n";
  std::vector<std::string> expected = LinesWith(node(script), "debian: ");
  // Exactly one line, so that two empty lists cannot pass as equal.
  ASSERT_EQ(expected.size(), 1u);
  // With this variable set the test sends no signal, but waits for the shell to exit by itself.
  ShellProcess shell({package(script)}, {{"TAVREL_EXIT_AFTER_MOUNT", "1"}});
  EXPECT_EQ(shell.wait(120000), 0) << shell.output();
  EXPECT_EQ(LinesWith(shell.output(), "debian: "), expected) << shell.output();
}

// The last argument names each test after its bundle instead of its index, as in
// Table/DebianBundles.EvaluateAndWorkInTheShellAsUnderNode/vue.
INSTANTIATE_TEST_SUITE_P(
    Table, DebianBundles,
    ::testing::Values(DebianBundle{"lodash", "libjs-lodash", "/usr/share/javascript/lodash/lodash.js"},
                      DebianBundle{"vue", "libjs-vue", "/usr/share/javascript/vue/vue.js"},
                      DebianBundle{"three", "libjs-three", "/usr/share/javascript/three/build/three.js"},
                      DebianBundle{"d3", "libjs-d3", "/usr/share/javascript/d3/d3.js"},
                      DebianBundle{"typescript", "node-typescript", "/usr/share/nodejs/typescript/lib/typescript.js"},
                      DebianBundle{"pdf", "libjs-pdf", "/usr/share/javascript/pdf/build/pdf.js"}),
    [](const ::testing::TestParamInfo<DebianBundle>& info) { return std::string(info.param.name); });

}  // namespace
