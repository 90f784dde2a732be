// What the fuzz targets share: a private application container for the whole run, a check that
// stops the run with a message when an invariant breaks, and a look at what the container holds.
//
// libFuzzer runs with -close_fd_mask=2 in CI to keep the shell's log lines out of its output; the
// check messages go to a copy of standard error taken before that, so they are still seen.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tests/support/printable.h"

namespace fuzz {

// Makes the container (XDG_DATA_HOME and XDG_RUNTIME_DIR in a fresh temporary folder) and a package
// folder holding main.jsbundle that NSBundle::mainBundle() then stands for. Call once, from
// LLVMFuzzerInitialize. The folder is removed when the process ends normally.
void InitializeContainer();

// After InitializeContainer: the container, its Documents folder, and the package's main.jsbundle.
const std::string& Container();
const std::string& Documents();
const std::string& BuiltInBundlePath();

// Prints `message` and aborts, so that libFuzzer keeps the input that broke the invariant.
[[noreturn]] void Fail(const std::string& message);

// Every path under `root` (relative to it, folders included) for which `allowed` is false.
std::vector<std::string> UnexpectedEntries(const std::string& root,
                                           const std::function<bool(const std::string& relative)>& allowed);

// True for what a selection or an install may leave in the container: Documents, the Preferences
// folders, and the bundle settings store with its journal files (`relative` to the container).
bool IsStoreOrItsFolders(const std::string& relative);

}  // namespace fuzz

#define FUZZ_CHECK(condition, message)                                                         \
  do {                                                                                         \
    if (!(condition)) ::fuzz::Fail(std::string("check failed: " #condition ": ") + (message)); \
  } while (0)
