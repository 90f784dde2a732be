// End-to-end support for the application loop's tests: the test application (uikit_test_app) run in a
// temporary container, and its control socket reached with tests/support/raw_client.h.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/control/control_socket.h"
#include "tests/support/raw_client.h"
#include "tests/support/shell_process.h"
#include "tests/support/temp_container.h"

inline constexpr const char* kServingLine = "UIApplication: serving the control socket";

class RunningApp : public ::testing::Test {
 protected:
  static std::string appPath() { return TAVREL_UIKIT_TEST_APP; }

  std::string socketPath() const { return ControlSocketPath(container_.container()); }

  // Starts the test application with `arguments`; nothing when it did not reach its loop.
  std::unique_ptr<ShellProcess> launch(std::vector<std::string> arguments = {},
                                       std::map<std::string, std::string> env = {}) {
    arguments.insert(arguments.begin(), appPath());
    auto process = std::make_unique<ShellProcess>(arguments, env);
    if (!process->waitForLine(kServingLine)) {
      ADD_FAILURE() << "the application did not start serving:\n" << process->output();
      return nullptr;
    }
    return process;
  }

  std::string exchange(const std::string& request) { return RawClient(socketPath()).exchange(request); }

  TempContainer container_;
};
