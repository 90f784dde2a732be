// The bytes of the store file: whatever Library/Preferences/bundleSettings.sqlite holds when the shell
// starts, NSUserDefaults reads it or sets it aside and starts afresh, writes go through and read back,
// the selection runs, and what was written is in the file for the next process to read. Nothing raises,
// and the folder holds only the store, its journal and the copies set aside.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "bundle_update/modules/js_bundle_update.h"
#include "platform/foundation/ns_exception.h"
#include "platform/foundation/ns_user_defaults.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

namespace fs = std::filesystem;

std::string preferences() { return fuzz::Container() + "/Library/Preferences"; }
std::string storePath() { return preferences() + "/bundleSettings.sqlite"; }

bool allowedInPreferences(const std::string& name) {
  static const std::string store = "bundleSettings.sqlite";
  if (name == store || name == store + "-wal" || name == store + "-shm" || name == store + "-journal") return true;
  if (name == "startHistory.0" || name == "startHistory.1") return true;
  return name.rfind(store + ".damaged-", 0) == 0;
}

// The four values as a second process would read them from the file: its own connection, read-only.
struct Durable {
  std::optional<std::string> binaryVersion, current, old;
  std::optional<int64_t> retry;
  std::string error;
};

Durable readWithOwnConnection() {
  Durable d;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(storePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    d.error = db ? sqlite3_errmsg(db) : "cannot open";
    sqlite3_close(db);
    return d;
  }
  sqlite3_stmt* select = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT key, value FROM settings", -1, &select, nullptr) != SQLITE_OK) {
    d.error = sqlite3_errmsg(db);
    sqlite3_close(db);
    return d;
  }
  int rc;
  while ((rc = sqlite3_step(select)) == SQLITE_ROW) {
    std::string key = reinterpret_cast<const char*>(sqlite3_column_text(select, 0));
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(select, 1));
    std::optional<std::string> value = text ? std::optional<std::string>(text) : std::nullopt;
    if (key == "binaryVersion") d.binaryVersion = value;
    if (key == "current") d.current = value;
    if (key == "old") d.old = value;
    if (key == "retry" && sqlite3_column_type(select, 1) == SQLITE_INTEGER) d.retry = sqlite3_column_int64(select, 1);
  }
  if (rc != SQLITE_DONE) d.error = sqlite3_errmsg(db);
  sqlite3_finalize(select);
  sqlite3_close(db);
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InitializeContainer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A fresh file each time (a new inode), as another process or a restore would leave it.
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(preferences(), ignored)) fs::remove(entry.path(), ignored);
  fs::create_directories(preferences(), ignored);
  {
    std::ofstream out(storePath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

  std::string step = "opening";
  try {
    NSUserDefaults settings("bundleSettings");
    step = "reading";
    for (const char* key : {"binaryVersion", "current", "old"}) (void)settings.stringForKey(key);
    (void)settings.integerForKey("retry");

    step = "writing";
    settings.setObject(std::string("1.0.0"), "binaryVersion");
    settings.setObject(std::string("fuzzed"), "current");
    settings.setObject(std::string("default"), "old");
    settings.setInteger(0, "retry");
    settings.synchronize();
    step = "reading back";
    FUZZ_CHECK(settings.stringForKey("current") == std::optional<std::string>("fuzzed"), "current not kept");
    FUZZ_CHECK(settings.integerForKey("retry") == 0, "retry not kept");

    // The selection as the shell runs it next: the record above, started once.
    step = "selecting";
    std::optional<NSURL> url = JsBundleUpdate::getBundleURL();
    FUZZ_CHECK(url && url->path() == fuzz::Documents() + "/bundles/fuzzed/index.ios.bundle",
               "the selection did not choose the stored bundle");
  } catch (const NSException& e) {
    fuzz::Fail("NSUserDefaults raised while " + step + ": " + Printable(e.reason()));
  }

  Durable durable = readWithOwnConnection();
  FUZZ_CHECK(durable.error.empty(), "another connection cannot read the store: " + durable.error);
  FUZZ_CHECK(durable.binaryVersion == std::optional<std::string>("1.0.0") &&
                 durable.current == std::optional<std::string>("fuzzed") &&
                 durable.old == std::optional<std::string>("default") && durable.retry == std::optional<int64_t>(1),
             "another connection reads binaryVersion " + Printable(durable.binaryVersion) + ", current " +
                 Printable(durable.current) + ", old " + Printable(durable.old) + ", retry " +
                 (durable.retry ? std::to_string(*durable.retry) : std::string("absent")));

  for (const std::string& entry : fuzz::UnexpectedEntries(preferences(), allowedInPreferences))
    fuzz::Fail("Library/Preferences holds " + Printable(entry));
  return 0;
}
