// Running tavrel-device in a test's container, and reading what it prints.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_container.h"

struct ToolRun {
  int status = -1;
  std::string output;  // standard output and standard error, in the order written
};

// Runs the built tavrel-device with `arguments` in the current container (standard input /dev/null).
ToolRun Tool(std::vector<std::string> arguments, const std::map<std::string, std::string>& env = {});

// Runs it on a pseudo-terminal, types `input` and returns what the terminal showed.
ToolRun ToolOnTerminal(std::vector<std::string> arguments, const std::string& input);

// The text of the top-level member `key` of the tool's JSON, from its key to the end of its value,
// e.g. "\"next\": {\n    \"resets\": false,\n ... }". Empty when there is no such member. The layout
// is the documented one: top-level members start a line with two blanks, values within them more.
std::string JsonMember(const std::string& json, const std::string& key);

// The built-in bundle of the built package, as the tool and the shell give it.
std::string BuiltInBundleURL();
// The location of a downloaded bundle `name` in `container`.
std::string DownloadedBundleURL(const TempContainer& container, const std::string& name);

// Makes a bundle folder at `folder` with an index.ios.bundle of `script`.
void MakeBundleFolder(const std::string& folder, const std::string& script);
// A bundle from tests/fixtures/e2e/probe.js that behaves as `mode` says ("confirm", "silent", "crash").
std::string ProbeScript(const std::string& name, const std::string& mode);

// The names in `folder`, sorted; empty when it is missing.
std::vector<std::string> Entries(const std::string& folder);
