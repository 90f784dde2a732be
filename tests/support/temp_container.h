// A temporary application container for a test: XDG_DATA_HOME points into a fresh folder for the
// test's lifetime, so the store, Documents/ and every file the test makes are its own. XDG_RUNTIME_DIR
// points at a fresh "run" folder (mode 0700) in it, so the control sockets of parallel tests never meet.
#pragma once

#include <string>

class TempContainer {
 public:
  TempContainer();
  ~TempContainer();
  TempContainer(const TempContainer&) = delete;
  TempContainer& operator=(const TempContainer&) = delete;

  // The folder XDG_DATA_HOME points to.
  const std::string& dataHome() const { return root_; }
  // The folder XDG_RUNTIME_DIR points to: dataHome()/run.
  std::string runtimeDir() const { return root_ + "/run"; }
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
  std::string previous_;
  bool hadPrevious_ = false;
  std::string previousRuntime_;
  bool hadPreviousRuntime_ = false;
};

// Captures what the process writes to standard error while it lives.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  // Stops capturing and returns the text written since construction.
  std::string finish();

 private:
  int saved_ = -1;
  std::string path_;
  bool finished_ = false;
};
