// Values fixed when the program is built (set through CMake, see README.md beside this file).
#pragma once

#include <string>
#include <string_view>

namespace kvirn::buildinfo {

// The TaxCore environment of the build: "prod" or "demo".
extern const std::string_view buildEnv;
// The software version.
extern const std::string_view buildVersion;
// The build number in decimal; empty for a build without automatic updates.
extern const std::string_view buildNumber;
// "true" in a console build.
extern const std::string_view consoleBuild;
// The product's display name.
extern const std::string_view buildDisplayName;
// The maker's registered business name, the default make.
extern const std::string_view buildMake;
// Two characters: the manufacturer part of the registration code.
extern const std::string_view manufacturerCode;
// Four digits: the model part of the registration code.
extern const std::string_view modelCode;
// Standard Base64 of the 32-byte Ed25519 key that verifies updates; empty when none.
extern const std::string_view buildUpdateKey;
// The URL of the maker's update endpoint.
extern const std::string_view buildUpdateServer;

// The same values as one record, so that tests can hand other builds to the settings.
struct Values {
    std::string env;
    std::string version;
    std::string number;
    std::string console;
    std::string displayName;
    std::string make;
    std::string manufacturerCode;
    std::string modelCode;
    std::string updateKey;
    std::string updateServer;
};

// The values of this build.
Values Current();

}  // namespace kvirn::buildinfo
