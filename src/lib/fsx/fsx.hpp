// File helpers: atomic replacement, whole-file reads, sorted listings, path cleaning.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.hpp"

namespace kvirn::fsx {

// Replaces path atomically: a temporary ".<name>.*.tmp" in the same folder, the mode of
// the file it replaces (0644 for a new file, through the umask), flushed, renamed over it.
// A failed flush is reported through onFlushError (logged by callers), not as a failure.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data,
                             void (*onFlushError)(const Error&) = nullptr);
// The whole file, or "open <path>: no such file or directory" etc.
Result<std::string> ReadFile(const std::string& path);
// At most limit bytes; more fails with "read <path>: file too large".
Result<std::string> ReadFileLimited(const std::string& path, size_t limit);

struct Entry {
    std::string name;
    bool dir = false;
};
// The entries of a folder sorted by name in byte order, without "." and "..".
Result<std::vector<Entry>> ReadDir(const std::string& path);

Result<void> MkdirAll(const std::string& path, unsigned mode = 0755);
bool Exists(const std::string& path);
bool IsDir(const std::string& path);

// Go filepath.Clean, Join and Base.
std::string Clean(std::string_view path);
std::string Join(std::initializer_list<std::string_view> parts);
std::string Base(std::string_view path);
std::string Dir(std::string_view path);

}  // namespace kvirn::fsx
