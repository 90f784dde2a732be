// What the fuzz targets share: a private application container for the whole run, the bundle record
// in its store, a check that stops the run with a message when an invariant breaks, and a look at
// what the container holds and where a selection's location leads.
//
// libFuzzer runs with -close_fd_mask=2 in CI to keep the shell's log lines out of its output; the
// check messages go to a copy of standard error taken before that, so they are still seen.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/ns_url.h"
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

using Name = std::optional<std::string>;

// The four values of the bundle record in the container's store.
struct Record {
  Name binaryVersion = "1.0.0";
  Name current, old;
  std::optional<int64_t> retry;  // nothing: no value stored
  bool operator==(const Record&) const = default;
  // "{binaryVersion ..., current ..., old ..., retry ...}", for a message.
  std::string text() const;
};

// Writes `record` as a shell without the last resort writes it: the four keys alone, an absent value
// removing its key. What an earlier input's start left of the last resort's keys would otherwise
// steer this input's start.
void StoreRecord(const Record& record);

// The record as the store holds it; a missing counter reads as 0, as the selection reads it.
Record StoredRecord();

// The stored counter an input gives: any value, or with `small` one of the values the states turn
// on, -1 to 2.
int64_t ConsumeRetry(FuzzedDataProvider& input, bool small);

// Prints `message` and aborts, so that libFuzzer keeps the input that broke the invariant.
[[noreturn]] void Fail(const std::string& message);

// Every path under `root` (relative to it, folders included) for which `allowed` is false.
std::vector<std::string> UnexpectedEntries(const std::string& root,
                                           const std::function<bool(const std::string& relative)>& allowed);

// True for what a selection or an install may leave in the container: Documents, the Preferences
// folders, and the bundle settings store with its journal files (`relative` to the container).
bool IsStoreOrItsFolders(const std::string& relative);

// Fails when the container holds anything but what IsStoreOrItsFolders allows; `after` says when.
void CheckOnlyTheStoreIsLeft(const std::string& after);

// Fails unless `url` is a location the selection may hand to the runtime: the built-in bundle, or the
// bundle file of one folder directly inside Documents/bundles/. `context` starts the message.
void CheckConfined(const NSURL& url, const std::string& context);

}  // namespace fuzz

#define FUZZ_CHECK(condition, message)                                                         \
  do {                                                                                         \
    if (!(condition)) ::fuzz::Fail(std::string("check failed: " #condition ": ") + (message)); \
  } while (0)
