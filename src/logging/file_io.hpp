// Descriptor helpers shared by the log files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/error/error.hpp"

namespace kvirn::logging::detail {

// Opens path for appending (0644, close-on-exec), creating it when missing.
Result<int> OpenAppend(const std::string& path);
// Writes all bytes, retrying short writes; the count written so far on failure is lost.
Result<size_t> WriteAll(int fd, std::string_view bytes, const std::string& path);
// Closes fd when open and marks it closed.
Result<void> CloseFd(int& fd, const std::string& path);
// The size of the file at path, 0 when it cannot be read.
int64_t FileSize(const std::string& path);
// Whether path still names the file open at fd (not when its folder was moved or replaced
// under the program); true when that cannot be told.
bool Named(int fd, const std::string& path);

}  // namespace kvirn::logging::detail
