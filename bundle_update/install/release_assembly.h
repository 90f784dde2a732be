// Assembling the bundle folder of one release from its files: each is copied from a file the device
// holds with the same SHA-256 when there is one, else fetched from the published folder: as the
// smallest of its patches whose base the device holds (applied with the base mapped as the decoder's
// prefix: memory is the window, at most release::kPatchWindowLog, and the base's pages), else as its
// zstd form when the release publishes one (decoded as it arrives, never to more bytes than the
// manifest says), else as it is. A patch that cannot be had or applied (its base not what the manifest
// says, a status, a corrupt or cut stream, a window above the cap, a result of another size or hash)
// gives way to the file's zstd form or the file. Every file is checked against its size and hash, whichever way it
// came, and the folder is committed by the installer (bundle_installer.h) only once all of them are in it: a release's
// folder is whole or absent.
//
// The folder is staged under the release's folder name with a note of what it assembles (the
// published folder and the release's content), so that a cut assembly (the process killed, or the
// network lost) is resumed by the next one of the same: the files it had placed are checked again and
// kept, and the file it was fetching continues from the bytes staging holds (for a zstd form, the
// compressed bytes, decoded again from the start). A file is fetched into the stage's scratch folder
// and moved to its path only once it is checked, so the folder never holds a file that is not right.
//
// Each failure is a Status with a code: the download's (bundle_install.h: E_HTTP_STATUS, E_TOO_LARGE,
// E_HASH_MISMATCH, E_NO_SPACE, E_IO, the request's and the installer's codes), zstd's (E_ZSTD_CORRUPT,
// E_ZSTD_TRUNCATED, E_ZSTD_WINDOW) and kAssetPath. A failure leaves nothing under the folder's name
// and never touches another folder; a cut one keeps its stage for the next to resume.
//
// REQUIRES: the default main context is turned; start() and every callback on it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bundle_update/install/bundle_install.h"
#include "bundle_update/install/release_manifest.h"
#include "bundle_update/install/release_state.h"
#include "platform/foundation/status.h"

namespace release_assembly {

// A path of the release cannot be laid out: it collides with another, or a file is where one of its
// folders must be.
inline constexpr const char* kAssetPath = "E_ASSET_PATH";

struct Options {
  std::string filesURL;  // the published folder's files/, ending in '/'
  std::string folder;    // the bundle name to install under
  release::Release release;
  bool allowHTTP = false;
  std::chrono::milliseconds timeout{30000};  // the longest the host may send nothing
  // Files the device holds, by SHA-256: paths of regular files to copy from, tried in order (each is
  // checked as it is copied; one that is not right is passed over).
  std::map<std::string, std::vector<std::string>> held;
};

// What the assembly will fetch, given what the device holds: the bytes over the wire (a patch's for a
// file with a patch from a file held).
uint64_t wireBytes(const release::Release& release, const std::map<std::string, std::vector<std::string>>& held);

class Assembly {
 public:
  virtual ~Assembly() = default;
  // Ends it with E_CANCELLED unless it has ended. Any thread.
  virtual void cancel() = 0;
};

// Starts the assembly. `done` is called exactly once, with how the files came once the folder is
// committed, or with why not; `progress` now and then with the bytes fetched of those to fetch.
std::shared_ptr<Assembly> start(Options options, std::function<void(const bundle_install::Progress&)> progress,
                                std::function<void(const Result<release_state::Transfer>&)> done);

}  // namespace release_assembly
