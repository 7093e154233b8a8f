// Free disk space as the calling user sees it.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/error/error.hpp"

namespace kvirn::sysinfo {

// Bytes available to the calling user on the file system that holds path (quotas and
// reserved blocks counted), not the volume's total free bytes.
Result<uint64_t> FreeSpace(std::string_view path);

// FreeSpace in whole MiB, rounded down; -1 when it cannot be read (callers take -1 as enough).
int64_t FreeMB(std::string_view path);

}  // namespace kvirn::sysinfo
