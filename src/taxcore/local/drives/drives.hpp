// Removable drives on Linux: the mount points whose block device is removable or on USB,
// their volume labels and free space, a watch for newly attached writable drives, and file
// access below a chosen folder that never follows a symbolic link.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.hpp"

namespace kvirn::taxcore::local::drives {

// Where the operating system describes mounts and devices; tests point these at prepared trees.
struct Roots {
    std::string MountInfo = "/proc/self/mountinfo";
    std::string Sys = "/sys";
    std::string ByLabel = "/dev/disk/by-label";
};

struct Drive {
    std::string Root;    // the mount point
    std::string Device;  // the mount's source, such as "/dev/sdb1"
    std::string Label;   // empty when the volume has none
    uint64_t Free = 0;   // bytes available to the user
};

// Files read from a drive are capped at this size.
inline constexpr size_t kMaxRead = 64u << 20;

// One line of a mount table.
struct Mount {
    std::string MajorMinor;  // "8:17"
    std::string Point;
    std::string FSType;
    std::string Source;
};
// The mounts of a mountinfo text, in order; malformed lines are skipped.
std::vector<Mount> ParseMountInfo(std::string_view text);

// Removable drives whose volume answers statvfs, in mount-point order.
std::vector<Drive> List(const Roots& roots);
// Their mount points.
std::vector<std::string> RemovableDrives(const Roots& roots);

// A file ".corvanthel-kvirn-<random>" can be created (and is removed again) in root.
bool Writable(const std::string& root);

// Runs until stop is requested, listing the drives every period and calling callback(root)
// for each root not listed the previous time that is writable now. Drives present at the
// start never trigger.
void Watch(std::stop_token stop, std::chrono::milliseconds period,
           const std::function<std::vector<std::string>()>& list,
           const std::function<void(const std::string&)>& callback);

// File access below a folder: rel is a relative path whose components are opened one by one
// without following symbolic links; the folder itself is taken as given.
// Whether rel names an existing entry that is not a folder (a symbolic link counts).
bool IsFile(const std::string& dir, std::string_view rel);
// The whole regular file; more than limit bytes fails with "file too large".
Result<std::string> ReadFile(const std::string& dir, std::string_view rel, size_t limit = kMaxRead);
// Creates the folder rel with its missing parents.
Result<void> MkdirAll(const std::string& dir, std::string_view rel);
// Replaces the file rel atomically (temporary file beside it, flushed, renamed); a symbolic
// link or folder in its place is refused.
Result<void> WriteFile(const std::string& dir, std::string_view rel, std::string_view data);

}  // namespace kvirn::taxcore::local::drives
