#include "agent/printing/printing.hpp"

#include <gtest/gtest.h>

namespace kvirn::agent::printing {
namespace {

TEST(SampleURL, Length) { EXPECT_EQ(SampleVerificationURL().size(), 830u); }

}  // namespace
}  // namespace kvirn::agent::printing
