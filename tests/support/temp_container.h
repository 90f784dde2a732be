// A temporary application container for a test: XDG_DATA_HOME points into a fresh folder for the
// test's lifetime, so the store, Documents/ and every file the test makes are its own. XDG_RUNTIME_DIR
// points at a fresh folder (mode 0700) of its own, so the control sockets of parallel tests never meet.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// A fresh folder of mode 0700, removed with everything in it when it goes, for a path that must stay
// short (a socket address holds 107 bytes) and that another user can reach once a test opens the
// folder itself: in TMPDIR when the folder's path has at most `maxLength` bytes and every folder on
// the way is open to others, else in the system's own temporary folder (P_tmpdir). Throws
// std::runtime_error when the folder cannot be made.
class ShortTempFolder {
 public:
  explicit ShortTempFolder(const std::string& prefix, size_t maxLength);
  ~ShortTempFolder();
  ShortTempFolder(const ShortTempFolder&) = delete;
  ShortTempFolder& operator=(const ShortTempFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Whether a user other than the owner may pass through every folder down to `folder`, itself included.
bool OpenToOthers(const std::string& folder);

// "$TMPDIR/<name>-XXXXXX", a pattern for mkstemp or mkdtemp.
std::string TempPattern(const std::string& name);

class TempContainer {
 public:
  TempContainer();
  ~TempContainer();
  TempContainer(const TempContainer&) = delete;
  TempContainer& operator=(const TempContainer&) = delete;

  // The folder XDG_DATA_HOME points to.
  const std::string& dataHome() const { return root_; }
  // The folder XDG_RUNTIME_DIR points to: short enough for the control socket's path wherever TMPDIR is.
  const std::string& runtimeDir() const { return runtime_.path(); }
  // The application container: dataHome()/Tavrel.
  std::string container() const { return root_ + "/Tavrel"; }
  std::string documents() const { return container() + "/Documents"; }
  std::string storePath(const std::string& suite = "bundleSettings") const {
    return container() + "/Library/Preferences/" + suite + ".sqlite";
  }
  // Writes `contents` to `path`, making its folders.
  static void writeFile(const std::string& path, const std::string& contents);
  static std::string readFile(const std::string& path);

 private:
  std::string root_;
  ShortTempFolder runtime_;
  std::string previous_;
  bool hadPrevious_ = false;
  std::string previousRuntime_;
  bool hadPreviousRuntime_ = false;
};
