// How this installation is updated: the platform name its releases use, the method, and the
// folder holding the program's files.
#pragma once

#include <string>
#include <string_view>

namespace kvirn::update {

enum class Method : int {
    Manual = 0,   // updated by hand
    InPlace = 1,  // the files are replaced in place and the program restarts
    Helper = 2,   // handed over to the package's update helper
};

struct Platform {
    std::string Name;
    update::Method Method = update::Method::Manual;
    std::string Dir;
    std::string Format;
};

// The platform name of this build's releases.
inline constexpr std::string_view kPlatformName = "linux-amd64";
// The value of "os" in the update check.
inline constexpr std::string_view kOS = "linux/amd64";
// The maker's download page, shown where an installation is updated by hand.
inline constexpr std::string_view kDownloadPage = "https://corvanthel.example/download";
// The file a package puts beside the executable; its content names the package format.
inline constexpr std::string_view kPackageMarker = "corvanthel-kvirn.package";

// The platform of the running executable.
Platform Detect();
// The platform of an executable in the given folder: the helper when the package marker is
// there, in place when the folder is writable, else by hand.
Platform DetectIn(const std::string& dir);
// Whether files can be created and deleted in a folder; the probe leaves nothing behind.
bool writable(const std::string& dir);
// The path of the running executable, or empty.
std::string ExecutablePath();

}  // namespace kvirn::update
