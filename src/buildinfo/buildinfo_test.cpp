/*
 * Checks the built-in values in two ways: against the defaults of a build that sets none, and by
 * the shape that the registration code needs. The first test is skipped for a build with its own
 * values; the second holds for every build.
 */
#include "buildinfo/buildinfo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace kvirn::buildinfo {
namespace {

TEST(BuildValues, Defaults) {
    if (KVIRN_BUILD_VALUES_CUSTOM) GTEST_SKIP() << "built with other values";
    const Values v = Current();
    struct Row {
        const char* name;
        std::string_view value;
        std::string_view inCurrent;
        std::string_view want;
    } rows[] = {
        {"buildEnv", buildEnv, v.env, "demo"},
        {"buildVersion", buildVersion, v.version, "1.0"},
        {"buildNumber", buildNumber, v.number, ""},
        {"consoleBuild", consoleBuild, v.console, "true"},
        {"buildDisplayName", buildDisplayName, v.displayName, "Corvanthel Kvirn"},
        // Set for each build; these are the placeholders of a build that sets none.
        {"buildMake", buildMake, v.make, "Corvanthel"},
        {"manufacturerCode", manufacturerCode, v.manufacturerCode, "CV"},
        {"modelCode", modelCode, v.modelCode, "0001"},
        {"buildUpdateKey", buildUpdateKey, v.updateKey, ""},
        {"buildUpdateServer", buildUpdateServer, v.updateServer, ""},
    };
    // Compares the constant with the default and then the record with the constant, so a mix-up of
    // fields in Current is told apart from a wrong value.
    for (const auto& r : rows) {
        EXPECT_EQ(r.value, r.want) << r.name;
        EXPECT_EQ(r.inCurrent, r.value) << r.name << " in Current()";
    }
}

TEST(BuildValues, RegistrationCodeParts) {
    EXPECT_EQ(manufacturerCode.size(), 2u) << manufacturerCode;
    EXPECT_EQ(modelCode.size(), 4u) << modelCode;
    // Taken as unsigned char because isdigit is undefined for negative values.
    EXPECT_TRUE(std::all_of(modelCode.begin(), modelCode.end(), [](unsigned char c) { return std::isdigit(c); }))
        << modelCode;
}

}  // namespace
}  // namespace kvirn::buildinfo
