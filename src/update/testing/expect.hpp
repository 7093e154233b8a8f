// The error text a table case expects: a text ending in ": " is its start (the cause
// follows), any other the whole text.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace kvirn::update::testing {

inline void ExpectErrorText(const std::string& got, const std::string& want, const std::string& name) {
    if (want.ends_with(": ")) {
        EXPECT_TRUE(got.starts_with(want)) << name << ": " << got;
        EXPECT_GT(got.size(), want.size()) << name;
    } else {
        EXPECT_EQ(got, want) << name;
    }
}

}  // namespace kvirn::update::testing
