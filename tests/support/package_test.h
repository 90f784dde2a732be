// A test with a container of its own and an application package of its own, whose built-in bundle
// (main.jsbundle) the selection finds as it would beside the executable.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/foundation/ns_bundle.h"
#include "tests/support/temp_container.h"

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    package_ = container_.dataHome() + "/Tavrel.app";
    TempContainer::writeFile(package_ + "/main.jsbundle", "1;");
    NSBundle::setMainBundlePath(package_);
  }
  void TearDown() override { NSBundle::setMainBundlePath(""); }

  TempContainer container_;
  std::string package_;
};
