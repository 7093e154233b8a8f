/*
 * Turns the KVIRN_ macros of the build into string constants, which Current copies into one record
 * of owned strings.
 */
#include "buildinfo/buildinfo.hpp"

namespace kvirn::buildinfo {

const std::string_view buildEnv = KVIRN_BUILD_ENV;
const std::string_view buildVersion = KVIRN_BUILD_VERSION;
const std::string_view buildNumber = KVIRN_BUILD_NUMBER;
const std::string_view consoleBuild = KVIRN_CONSOLE_BUILD;
const std::string_view buildDisplayName = KVIRN_BUILD_DISPLAY_NAME;
const std::string_view buildMake = KVIRN_BUILD_MAKE;
const std::string_view manufacturerCode = KVIRN_MANUFACTURER_CODE;
const std::string_view modelCode = KVIRN_MODEL_CODE;
const std::string_view buildUpdateKey = KVIRN_BUILD_UPDATE_KEY;
const std::string_view buildUpdateServer = KVIRN_BUILD_UPDATE_SERVER;

Values Current() {
    // Filled by position: the order must match the fields of Values. All of them are strings, so
    // two swapped entries would still compile and end up under the wrong names.
    return Values{
        std::string(buildEnv),         std::string(buildVersion),     std::string(buildNumber),
        std::string(consoleBuild),     std::string(buildDisplayName), std::string(buildMake),
        std::string(manufacturerCode), std::string(modelCode),        std::string(buildUpdateKey),
        std::string(buildUpdateServer),
    };
}

}  // namespace kvirn::buildinfo
