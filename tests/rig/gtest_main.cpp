// The main of the test binaries: gtest's, telling ctest when every test was skipped.
#include "rig/skipped.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return rig::RunAllTests();
}
