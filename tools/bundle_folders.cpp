// install-bundle and remove-bundle: put a bundle folder in place under its name, or take one away,
// through the one installer (bundle_update/install/bundle_installer.h), as downloads do, so that the shell never
// finds half of one: the copy is assembled in the container's private staging folder Library/Staging/,
// synced, and renamed to NAME in one rename, under the name's lock and with the record re-read under its
// write lock; a removal moves NAME out of sight there before it deletes it. So a bundle is seen under
// its name whole or not at all, Documents/bundles/ holds bundle folders only, and every name a script
// may use is free. What an interrupted run leaves (in the staging folder, or temporary folders of the
// earlier layout in Documents/bundles/ that carry its marker ".tavrel-device-temporary") is removed by
// the next install, unless the record names it.
//
// Neither writes the record: which bundle is current stays the script application's decision. Neither
// replaces nor removes a folder the record names, as the installer re-reads it under its write lock: a
// start may run it, and a bundle on trial must not change under its count.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "bundle_update/install/bundle_installer.h"
#include "bundle_update/record/bundle_layout.h"
#include "bundle_update/record/bundle_record.h"
#include "platform/foundation/ns_path_utilities.h"
#include "platform/foundation/status.h"
#include "tools/json_text.h"
#include "tools/subcommands.h"

namespace fs = std::filesystem;

namespace device_tool {

namespace {

// Ok when `name` can be a downloaded bundle's name: the record's one rule, and not the built-in name.
Status checkName(const std::string& name, const char* builtInRefusal) {
  if (Status usable = bundle_record::checkName(name); !usable.ok())
    return Status::Error("the bundle name \"" + PrintableText(name) + "\" forms no location: " + usable.message());
  if (name == bundle_record::builtInName()) return Status::Error(builtInRefusal);
  return Status::OK();
}

// The record as the tool finds it, an empty one when there is no store; an error when it cannot be read.
Result<bundle_record::Record> recordFound() {
  bundle_record::Inspection found = bundle_record::inspect();
  if (found.store == bundle_record::Inspection::Store::missing) return bundle_record::Record{};
  if (found.store == bundle_record::Inspection::Store::readable) return found.record;
  return Status::Error("cannot read the record at " + PrintableText(found.path) + " (" + PrintableText(found.error) +
                       ")");
}

// The refusal to replace or remove `name`, when the record names it or cannot be read; `advice` says
// what to do instead and `undone` what was not done.
std::optional<Exit> refusalForNamed(const std::string& name, const Result<bundle_record::Record>& record,
                                    const std::string& advice, const std::string& undone) {
  if (!record.ok())
    return fail(kExitIOError, record.status().withContext(
                                  "", ", so cannot tell whether \"" + PrintableText(name) + "\" is in use; " + undone));
  for (bundle_record::Entry entry : {bundle_record::Entry::current, bundle_record::Entry::old}) {
    if ((entry == bundle_record::Entry::current ? record->current : record->old) == name)
      return fail(kExitRefused, "\"" + PrintableText(name) + "\" is the " + bundle_record::entryName(entry) +
                                    " bundle in the record; a start could run it; " + advice + undone);
  }
  return std::nullopt;
}

// Whether `inner` is `outer` or lies inside it.
bool within(const fs::path& inner, const fs::path& outer) {
  std::error_code error;
  fs::path a = fs::weakly_canonical(inner, error);
  fs::path b = fs::weakly_canonical(outer, error);
  auto [end, _] = std::mismatch(b.begin(), b.end(), a.begin(), a.end());
  return end == b.end();
}

// The first entry under `folder`, in name order, that is neither a regular file nor a folder, with what
// it is; nothing when there is none. A link would be read at the next start wherever it points (or
// dangle once its source goes), and a FIFO or a device is no file to copy.
Result<std::optional<std::string>> firstUncopiable(const fs::path& folder, const fs::path& shownAs) {
  std::error_code error;
  auto unreadable = [&] {
    return Status::Error("cannot read " + PrintableText(folder.string()) + ": " + error.message());
  };
  std::vector<fs::directory_entry> entries;
  for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator(); it.increment(error))
    entries.push_back(*it);
  if (error) return unreadable();
  std::sort(entries.begin(), entries.end());
  for (const fs::directory_entry& entry : entries) {
    fs::file_status status = entry.symlink_status(error);
    if (error) return unreadable();
    fs::path shown = shownAs / entry.path().filename();
    if (fs::is_directory(status)) {
      Result<std::optional<std::string>> inner = firstUncopiable(entry.path(), shown);
      if (!inner.ok() || *inner) return inner;
      continue;
    }
    if (fs::is_regular_file(status)) continue;
    const char* kind = fs::is_symlink(status)          ? "a symbolic link"
                       : fs::is_fifo(status)           ? "a FIFO"
                       : fs::is_socket(status)         ? "a socket"
                       : fs::is_character_file(status) ? "a character device"
                       : fs::is_block_file(status)     ? "a block device"
                                                       : "neither a file nor a folder";
    return std::optional<std::string>(PrintableText(shown.string()) + " is " + kind);
  }
  return std::optional<std::string>();
}

// The folder DIR as install-bundle copies it: the folder itself, should DIR be a symbolic link to it,
// holding a bundle file and regular files and folders only.
Result<fs::path> bundleSource(const std::string& operand) {
  std::error_code error;
  if (!fs::is_directory(operand, error)) return Status::Error("not a folder: " + PrintableText(operand));
  fs::path source = fs::canonical(operand, error);
  if (error) return Status::Error("cannot read " + PrintableText(operand) + ": " + error.message());
  if (!fs::is_regular_file(source / bundle_layout::kBundleFile, error))
    return Status::Error("the folder " + PrintableText(source.string()) + " holds no " + bundle_layout::kBundleFile);
  Result<std::optional<std::string>> uncopiable = firstUncopiable(source, source);
  if (!uncopiable.ok()) return uncopiable.status();
  if (*uncopiable) return Status::Error(**uncopiable + "; install-bundle copies regular files and folders only");
  return source;
}

void printInstalled(const Invocation& invocation, const std::string& name, const bundle_installer::Committed& committed,
                    const std::vector<std::string>& cleaned) {
  const bool replaced = committed.replaced;
  const std::optional<std::string>& warning = committed.warning;
  std::string link = installLink(name);
  if (invocation.has("--json")) {
    Json removed = Json::array();
    for (const std::string& c : cleaned) removed.push(c);
    std::fputs(jsonAnswer()
                   .set("installed", name)
                   .set("path", committed.path)
                   .set("replaced", replaced)
                   .set("files", committed.files)
                   .set("size", committed.bytes)
                   .set("link", link)
                   .set("removedLeftovers", removed)
                   .set("warning", warning)
                   .text()
                   .c_str(),
               stdout);
    return;
  }
  for (const std::string& c : cleaned)
    std::printf("Removed %s, left by an interrupted run.\n", PrintableText(c).c_str());
  std::printf("%s bundle \"%s\" at %s (%llu %s, %s).\n", replaced ? "Replaced" : "Installed",
              PrintableText(name).c_str(), PrintableText(committed.path).c_str(),
              static_cast<unsigned long long>(committed.files), committed.files == 1 ? "file" : "files",
              sizeText(committed.bytes).c_str());
  std::printf(
      "The record is unchanged: installing it is the script application's decision. The built-in\n"
      "application installs it and reloads when it receives the link\n"
      "  %s\n"
      "for example with\n"
      "  %s %s\n",
      link.c_str(), ShellQuoted(tavrelPackagePath() + "/Tavrel").c_str(), ShellQuoted(link).c_str());
  if (warning) std::printf("Warning: %s.\n", warning->c_str());
}

void printRemoved(const Invocation& invocation, const std::string& folder, const std::string& name,
                  const bundle_installer::Removed& removed) {
  const uint64_t size = removed.size;
  const std::optional<std::string>& warning = removed.warning;
  if (invocation.has("--json")) {
    std::fputs(jsonAnswer()
                   .set("removed", name)
                   .set("path", folder + "/" + name)
                   .set("size", size)
                   .set("warning", warning)
                   .text()
                   .c_str(),
               stdout);
    return;
  }
  std::printf("Removed bundle \"%s\" (%s) from %s.\n", PrintableText(name).c_str(), sizeText(size).c_str(),
              PrintableText(folder).c_str());
  if (warning) std::printf("Warning: %s.\n", warning->c_str());
}

// The refusal of the installer when the record names `name`: the record as it is now says which entry.
Exit inUse(const std::string& name, const std::string& advice, const std::string& undone) {
  if (std::optional<Exit> refused = refusalForNamed(name, recordFound(), advice, undone)) return *refused;
  return fail(kExitRefused, "\"" + PrintableText(name) +
                                "\" became the current or the old bundle in the record meanwhile; " + advice + undone);
}

// The exit status for a failure of the installer, its message printed.
Exit installerFailure(const Status& status, const std::string& name, const std::string& advice,
                      const std::string& undone) {
  const std::string& code = status.code();
  if (code == bundle_installer::kInUse) return inUse(name, advice, undone);
  if (code == bundle_installer::kExists) return fail(kExitExists, status.message() + "; " + undone);
  if (code == bundle_installer::kMissing)
    return fail(kExitNoInput, "no bundle \"" + PrintableText(name) + "\" in " + bundlesFolder() + "; " + undone);
  return fail(kExitIOError, status.message() + "; " + undone);
}

}  // namespace

Exit runInstallBundle(const Invocation& invocation) {
  if (!invocation.operands.empty() && isDownloadSource(invocation.operands[0])) return runInstallBundleURL(invocation);
  const char* self = invocation.subcommand;
  if (!invocation.values.empty()) return usageError("--sha256, --signature and --timeout go with a URL", self);
  if (invocation.operands.size() != 2) return usageError("install-bundle takes a folder DIR and a bundle NAME", self);
  const std::string& name = invocation.operands[1];
  if (Status named = checkName(name, "\"default\" names the built-in bundle in the package, not a downloaded one");
      !named.ok())
    return usageError(named.message(), self);
  Result<fs::path> source = bundleSource(invocation.operands[0]);
  if (!source.ok()) return fail(kExitNoInput, source.status().message() + "; nothing installed");

  const std::string bundles = bundlesFolder();
  const std::string path = bundles + "/" + name;
  if (within(bundles, *source))
    return usageError("the folder " + PrintableText(source->string()) + " holds the bundles folder itself", self);
  const bool replace = invocation.has("--replace");
  const std::string advice = "install the new files under a new name, and let the application install that name; ";
  // A first look, for the reasons in full; the installer looks again under the record's lock.
  Result<bundle_record::Record> record = recordFound();
  std::error_code error;
  if (fs::exists(fs::symlink_status(path, error))) {
    if (!replace)
      return fail(kExitExists, "a bundle \"" + PrintableText(name) + "\" is already at " + PrintableText(path) +
                                   "; --replace replaces it; nothing installed");
    if (std::optional<Exit> refused = refusalForNamed(name, record, advice, "nothing installed")) return *refused;
  }
  Result<std::vector<std::string>> cleaned = bundle_installer::cleanUp();
  if (!cleaned.ok()) return fail(kExitIOError, cleaned.status().message() + "; nothing installed");

  Result<std::unique_ptr<bundle_installer::Staged>> staged = bundle_installer::stage(name, true);
  if (!staged.ok()) return installerFailure(staged.status(), name, advice, "nothing installed");
  if (Status copied = (*staged)->copyFrom(source->string()); !copied.ok())
    return fail(kExitIOError, copied.message() + "; nothing installed");
  Result<bundle_installer::Committed> committed =
      bundle_installer::commit(std::move(*staged), bundle_installer::Origin::tool,
                               replace ? bundle_installer::Replace::any : bundle_installer::Replace::never);
  if (!committed.ok()) {
    if (committed.status().code() == bundle_installer::kExists && !replace)
      return fail(kExitExists, "a bundle \"" + PrintableText(name) + "\" appeared at " + PrintableText(path) +
                                   " meanwhile; --replace replaces it; nothing installed");
    return installerFailure(committed.status(), name, advice, "nothing installed");
  }
  printInstalled(invocation, name, *committed, *cleaned);
  return kExitOK;
}

Exit runRemoveBundle(const Invocation& invocation) {
  const char* self = invocation.subcommand;
  // A bundle that is not there is not removed from a documents folder made for the purpose.
  NSDirectoryLookupsMakeNothing();
  if (invocation.operands.size() != 1) return usageError("remove-bundle takes one bundle NAME", self);
  const std::string& name = invocation.operands[0];
  if (Status named = checkName(name, "\"default\" names the built-in bundle in the package; it cannot be removed");
      !named.ok())
    return usageError(named.message(), self);

  if (std::optional<Exit> refused = refusalForNamed(name, recordFound(), "", "nothing removed")) return *refused;
  // Nothing to remove takes no staging folder to find out.
  struct stat st {};
  if (::lstat((bundlesFolder() + "/" + name).c_str(), &st) != 0 && errno == ENOENT)
    return installerFailure(Status::Coded(bundle_installer::kMissing, "no bundle"), name, "", "nothing removed");
  // A person's explicit wish: any folder the record does not name.
  Result<bundle_installer::Removed> removed = bundle_installer::remove(name, false);
  if (!removed.ok()) return installerFailure(removed.status(), name, "", "nothing removed");
  printRemoved(invocation, bundlesFolder(), name, *removed);
  return kExitOK;
}

}  // namespace device_tool
