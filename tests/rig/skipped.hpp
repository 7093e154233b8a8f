// The exit code of a test binary whose tests were all skipped (none failed, none passed), which
// ctest reports as skipped (SKIP_RETURN_CODE); a binary with a failure fails whatever it skipped.
#pragma once

#include <gtest/gtest.h>

namespace rig {

inline constexpr int kSkippedCode = 77;

inline int RunAllTests() {
    const int rc = RUN_ALL_TESTS();
    const auto* unit = ::testing::UnitTest::GetInstance();
    if (rc == 0 && unit->successful_test_count() == 0 && unit->skipped_test_count() > 0) return kSkippedCode;
    return rc;
}

}  // namespace rig
