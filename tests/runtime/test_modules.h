// Native modules for the runtime's tests, and the board through which scripts and tests meet: scripts
// report values with ProbeModule.report(label, ...values), tests read them here.
//
// ProbeModule (a plain module) and BeaconModule (an event emitter) register with TAVREL_EXPORT_MODULE in
// a library that nothing references by name; the tests link it whole.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/native_module.h"

namespace board {

struct Report {
  std::string label;
  NSArray values;
};

// Clears everything below.
void reset();

std::vector<Report> reports();
// The values of the first report with `label`, if any.
std::optional<NSArray> first(const std::string& label);
size_t count(const std::string& label);

// Promise callbacks that ProbeModule.park(tag) kept without settling, oldest first.
struct Parked {
  std::string tag;
  PromiseResolveBlock resolve;
  PromiseRejectBlock reject;
};
std::vector<Parked> parked();

// The tags of the slow and onMain calls of either module that have run, in the order they ended:
// ProbeModule.slow(tag) and BeaconModule.slow(tag) sleep 50 ms first, ProbeModule.onMain(tag) waits
// for the main loop to run a function. ProbeModule.reloadLater(reason) reloads from its queue, as an
// update module's reload does; ProbeModule.sleep(ms) holds the script thread.
void noteFinished(const std::string& tag);
std::vector<std::string> finished();

// Threads seen: "sync" for ProbeModule's synchronous methods, "probe queue" and "beacon queue" for the
// two modules' promise methods.
std::vector<std::thread::id> threads(const std::string& where);
// The most promise methods of ProbeModule that ever ran at once.
int mostAtOnce();

// Probe instances made, and how many of them still exist.
int probesMade();
int probesAlive();

// A gate that BeaconModule.emitLater waits at before it sends "late" and resolves: closed by hold(),
// opened for good by release().
void holdGate();
void releaseGate();
// True once an emitLater call waits at the gate.
bool gateWaiting();

// Runs `f` with the newest BeaconModule instance that still exists; false when there is none.
bool withBeacon(const std::function<void(EventEmitter&)>& f);

}  // namespace board
