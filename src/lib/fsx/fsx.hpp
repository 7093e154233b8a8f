// File helpers: atomic replacement, whole-file reads, sorted listings, path cleaning.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.hpp"

namespace kvirn::fsx {

// How WriteFileAtomic writes.
struct AtomicOptions {
    // Permission bits of a new file (through the umask); a replaced file keeps its own.
    unsigned mode = 0600;
    // Told of a failed flush to stable storage; the write goes on.
    std::function<void(const Error&)> onFlushFailure;
};

// Replaces path atomically: a new ".<name>.<random>.tmp" beside it, created exclusively,
// given the replaced file's permission bits (or options.mode), written, flushed, closed and
// renamed over the target. A failure leaves the target as it was and removes the temporary
// file; its error is the failing call's ("rename <tmp> <path>: ...").
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, const AtomicOptions& options = {});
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
