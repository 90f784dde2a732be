/*
 * Gives typed access to a suite's settings by passing reads, writes and transactions on to a
 * SettingsStore found by the suite's file path. Objects of one suite share that store through a
 * map that lasts as long as the process. Inspection goes another way: it looks at the path first,
 * then opens a store of its own in inspect mode, and sorts what it finds into missing, readable,
 * damaged or unopenable.
 */
#include "platform/foundation/ns_user_defaults.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <variant>

#include "platform/foundation/no_destructor.h"
#include "platform/foundation/ns_path_utilities.h"
#include "platform/foundation/store/settings_store.h"
#include "platform/foundation/store/store_check.h"
#include "platform/foundation/store/store_file_system.h"
#include "platform/foundation/store/store_recovery.h"

namespace {

// The mutex guards the map alone. The refresh comes after it is released, so a slow file of one
// suite does not hold up the opening of another.
std::shared_ptr<SettingsStore> storeForPath(const std::string& path) {
  static std::mutex mutex;
  static NoDestructor<std::map<std::string, std::shared_ptr<SettingsStore>>> stores;  // lives for the process
  std::shared_ptr<SettingsStore> store;
  {
    std::lock_guard lock(mutex);
    auto& slot = (*stores)[path];
    if (!slot) slot = std::make_shared<SettingsStore>(path, SettingsStore::Mode::use);
    store = slot;
  }
  store->refresh();
  return store;
}

// An empty name and "standard" give the same file. The slash is replaced so that the name stays
// one file in Preferences: "a/b" gives a_b.sqlite.
std::string suitePath(std::string_view suiteName) {
  std::string name(suiteName.empty() ? "standard" : suiteName);
  for (char& c : name)
    if (c == '/' || c == '\0') c = '_';
  return NSApplicationContainerPath() + "/Library/Preferences/" + name + ".sqlite";
}

}  // namespace

NSUserDefaults::NSUserDefaults(std::string_view suiteName) : store_(storeForPath(suitePath(suiteName))) {}

NSUserDefaults::NSUserDefaults(std::shared_ptr<SettingsStore> store) : store_(std::move(store)) {}

NSUserDefaults::~NSUserDefaults() = default;

std::optional<std::string> NSUserDefaults::stringForKey(std::string_view key) const {
  StoredValue value = store_->read(key);
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* n = std::get_if<int64_t>(&value)) return std::to_string(*n);
  return std::nullopt;
}

int64_t NSUserDefaults::integerForKey(std::string_view key) const {
  StoredValue value = store_->read(key);
  if (const auto* n = std::get_if<int64_t>(&value)) return *n;
  // Reads as far as the digits go: "12px" gives 12 and "px" gives 0. A number beyond 64 bits gives
  // the nearest limit.
  if (const auto* s = std::get_if<std::string>(&value)) return std::strtoll(s->c_str(), nullptr, 10);
  return 0;
}

void NSUserDefaults::setObject(const std::optional<std::string>& value, std::string_view key) {
  store_->write(key, value ? StoredValue(*value) : StoredValue());
}

void NSUserDefaults::setInteger(int64_t value, std::string_view key) { store_->write(key, value); }

void NSUserDefaults::removeObjectForKey(std::string_view key) { store_->write(key, std::monostate{}); }

bool NSUserDefaults::synchronize() { return true; }

void NSUserDefaults::performTransaction(const std::function<void()>& body) { store_->transaction(body); }

const std::string& NSUserDefaults::storePath() const { return store_->path(); }

SuiteInspection NSUserDefaults::inspectSuite(std::string_view suiteName) {
  SuiteInspection inspection;
  inspection.path = suitePath(suiteName);
  // Damaged is what an open for use sets aside: the file is not a store and its name can be moved. That
  // open carries over what the same salvage reads now.
  auto damaged = [&](const std::string& why) {
    // When the file cannot be moved, an open for use could not replace it either, so the state is
    // unopenable and the reason holds both causes.
    Status movable = store::canMoveAside(inspection.path);
    inspection.state = movable.ok() ? SuiteInspection::State::damaged : SuiteInspection::State::unopenable;
    inspection.reason = movable.ok() ? why : store::notMovedAside(why, movable.message());
    if (!movable.ok()) return std::move(inspection);
    Result<store::CarriedKeys> carried = store::salvage(inspection.path);
    // A salvage that fails or finds no keys leaves defaults null while the state stays damaged.
    if (carried.ok() && !carried->empty()) {
      auto held = std::make_shared<SettingsStore>(inspection.path, SettingsStore::Mode::inspect);
      if (held->holdCarried(*carried) == SQLITE_OK) inspection.defaults.reset(new NSUserDefaults(std::move(held)));
    }
    return std::move(inspection);
  };
  store::PathLook look = store::lookAt(inspection.path, sqlite3_vfs_find(StoreFileSystem()));
  switch (look.kind) {
    case store::PathLook::Kind::absent:
      return inspection;
    case store::PathLook::Kind::unreachable:
      inspection.state = SuiteInspection::State::unopenable;
      inspection.reason = look.reason;
      return inspection;
    case store::PathLook::Kind::notAStore:
      return damaged(look.reason);
    case store::PathLook::Kind::file:
      break;
  }
  // Set ahead of the inspection for the plain failure below; damaged() and the readable case
  // overwrite it.
  inspection.state = SuiteInspection::State::unopenable;
  auto store = std::make_shared<SettingsStore>(inspection.path, SettingsStore::Mode::inspect);
  if (Status found = store->inspect(); !found.ok()) {
    if (store::isDamaged(found)) return damaged(found.message());
    inspection.reason = found.message();
    return inspection;
  }
  inspection.state = SuiteInspection::State::readable;
  inspection.defaults.reset(new NSUserDefaults(std::move(store)));
  return inspection;
}
