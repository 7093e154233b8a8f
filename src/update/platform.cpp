/*
 * Decides how the running program can be updated by looking at its own folder, first for a package
 * marker and then with a real create-and-delete probe.
 */
#include "update/platform.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "lib/fsx/fsx.hpp"
#include "lib/text/text.hpp"

namespace kvirn::update {

std::string ExecutablePath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

bool writable(const std::string& dir) {
    std::string path = fsx::Join({dir, ".update-XXXXXX.tmp"});
    // The 4 is the length of ".tmp", the part after the six X's that must stay unchanged.
    int fd = mkostemps(path.data(), 4, O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return ::unlink(path.c_str()) == 0;
}

Platform DetectIn(const std::string& dir) {
    // Read before the probe, so a packaged installation goes to the helper even in a writable
    // folder.
    if (auto marker = fsx::ReadFileLimited(fsx::Join({dir, kPackageMarker}), 4096))
        return Platform{std::string(kPlatformName), Method::Helper, dir, std::string(text::TrimSpace(*marker))};
    if (writable(dir)) return Platform{std::string(kPlatformName), Method::InPlace, dir, {}};
    return Platform{};
}

Platform Detect() {
    std::string exe = ExecutablePath();
    if (exe.empty()) return Platform{};
    return DetectIn(fsx::Dir(exe));
}

}  // namespace kvirn::update
