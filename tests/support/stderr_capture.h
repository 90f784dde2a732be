#pragma once

#include <string>
#include <vector>

// Captures what the process writes to standard error (the log's mirror) while it lives, readable at
// any moment. Sanitizer reports still reach the real standard error, since a sanitizer that ends the
// process would take the capture with it. A capture that goes while its test has failed writes what it
// captured to the real standard error, so that the failure shows its log.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Stops capturing and returns the text written since construction (empty once stopped).
  std::string finish();

  std::string text() const;
  std::vector<std::string> lines() const;
  // The lines that contain `fragment`.
  std::vector<std::string> linesWith(const std::string& fragment) const;
  size_t count(const std::string& fragment) const { return linesWith(fragment).size(); }

 private:
  int saved_ = -1;   // the real standard error
  int reader_ = -1;  // the capture, read back
  bool finished_ = false;
};
