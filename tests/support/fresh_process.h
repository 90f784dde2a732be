// Checks that must see the process as it starts (state that is set once per process), whatever other
// tests ran before them in the same executable and however often they are repeated.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

// Runs `checks` in a process of its own and fails with the failures they reported there. The
// "threadsafe" style starts the test executable afresh, so every run (also each --gtest_repeat round)
// finds the process as it starts; a forked child would inherit what an earlier test or round set.
inline void InFreshProcess(void (*checks)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::testing::TestPartResultArray failures;
        {
          ::testing::ScopedFakeTestPartResultReporter intercept(
              ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
          checks();
        }
        for (int i = 0; i < failures.size(); ++i) std::cerr << failures.GetTestPartResult(i) << "\n";
        std::exit(failures.size() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
