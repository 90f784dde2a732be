// The published folder that the release commands of tavrel-device write and a static web server
// serves (release_manifest.h gives its layout). Every name in it is reached through the folder's own
// descriptors and opened without following a link, so a link or special file planted where a published
// file belongs is refused, never written through. Each file goes in whole: written to a temporary
// beside it, synced, renamed into place, and the folder synced; a server sees the old file or the new.
//
// Documents are replaced under an flock on DIR/.publish.lock, and only when they still hold the bytes
// the command read: two publishers at once never lose each other's change.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/status.h"

namespace device_tool {

// Codes of the folder's failures that the commands tell apart.
inline constexpr const char* kNotRegular = "E_NOT_REGULAR";   // a link or special file where a file belongs
inline constexpr const char* kWrongFile = "E_WRONG_FILE";     // files/<sha256> holds other bytes
inline constexpr const char* kDocumentChanged = "E_CHANGED";  // the document changed since it was read

// Writes `contents` to a new file `path` of `mode`, synced with its folder; refuses to replace or
// follow anything there. On failure nothing is left at `path`.
Status writeNewFile(const std::string& path, std::string_view contents, mode_t mode);

class PublishedFolder {
 public:
  // DIR with its files/ and channels/, made when missing if `create`. A link at either is refused.
  static Result<PublishedFolder> open(const std::string& dir, bool create);

  const std::string& path() const { return path_; }
  // "channels/<name>.signed", "keys.signed": the names of the documents, relative to the folder.
  static std::string channelDocument(std::string_view channel);
  static std::string keyListDocument();
  // The channels that have a document, by name.
  std::vector<std::string> channels() const;

  // The document `relative` as it is now; nullopt when there is none. Refused when it is not a
  // regular file (kNotRegular) or larger than `maxBytes`.
  Result<std::optional<std::string>> read(const std::string& relative, size_t maxBytes) const;

  // Puts `contents` in files/<sha256> unless a regular file with them is there already, which is
  // left untouched. True when it was written. A link or special file there is refused (kNotRegular).
  Result<bool> putFile(const std::string& sha256, std::string_view contents) const;
  // Ok when files/<sha256> is a regular file of `size` bytes with that hash (kWrongFile, kNotRegular,
  // or the error of the look, else).
  Status checkFile(const std::string& sha256, uint64_t size) const;

  // Replaces the document `relative` with `contents` while holding the folder's lock, if it still
  // holds `expected` (nullopt: still absent); coded kDocumentChanged otherwise, with nothing written.
  Status replace(const std::string& relative, const std::optional<std::string>& expected,
                 std::string_view contents) const;

 private:
  PublishedFolder() = default;
  // The descriptor of the folder that holds `relative` and the name in it.
  std::pair<int, std::string> place(const std::string& relative) const;
  Status writeWhole(int folder, const std::string& name, std::string_view contents) const;

  std::string path_;
  FileDescriptor dir_, files_, channels_;
};

}  // namespace device_tool
