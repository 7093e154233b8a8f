// File helpers: atomic replacement, whole-file reads, sorted listings, path cleaning.
#pragma once

#include <sys/stat.h>

#include <cstdint>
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
    // A failed flush fails the write instead: the data is written whole once more into a new
    // temporary file (a flush tried again on the same pages proves nothing) and flushed; when
    // that fails too, the target is left as it was. A failed flush of the folder after the
    // rename writes the file whole once more, then fails the write.
    bool flushRequired = false;
};

// Replaces path atomically: a new ".<name>.<random>.tmp" beside it, created exclusively,
// given the replaced file's permission bits (or options.mode), written, flushed, closed and
// renamed over the target. A failure leaves the target as it was and removes the temporary
// file; its error is the failing call's ("rename <tmp> <path>: ...").
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, const AtomicOptions& options = {});
// A file time in nanoseconds since the epoch.
int64_t Nanos(const struct timespec& t);
// Whether a record of a folder's modification and change times (nanoseconds), kept in a file
// written at written, still stands for the folder as now found: the same times, and written in
// a later tick than they, since a change in that tick could have left them as they were. Every
// entry made, renamed or removed in a folder moves its times.
bool TimesStand(int64_t modified, int64_t changed, const struct stat& now, int64_t written);
// The temporary files WriteFileAtomic made in this process and has not renamed nor removed:
// writes under way, and those whose removal failed.
int64_t TemporariesLeft();
// Whether name is one WriteFileAtomic gives its temporary files.
bool IsTemporaryName(std::string_view name);
// Removes the temporary files WriteFileAtomic left in the folder (a write cut short by a
// crash); only regular files of that name. The count removed.
size_t RemoveTemporaries(const std::string& dir);

// The whole file, or "open <path>: no such file or directory" etc. Only a regular file is
// read, and opening never waits (a FIFO in its place fails with "read <path>: not a regular
// file").
Result<std::string> ReadFile(const std::string& path);
// At most limit bytes; more fails with "read <path>: file too large".
Result<std::string> ReadFileLimited(const std::string& path, size_t limit);
// Opens a regular file for reading without waiting; the descriptor, or the error as ReadFile's.
Result<int> OpenRegular(const std::string& path);
// Calls each with every line of the regular file (without its line feed; the last one also
// without), reading no more than the file's size when opened: a file that grows meanwhile
// adds nothing. A line longer than maxLine is skipped; the count skipped.
Result<size_t> ReadLines(const std::string& path, size_t maxLine, const std::function<void(std::string_view)>& each);

struct Entry {
    std::string name;
    bool dir = false;
};
// The entries of a folder sorted by name in byte order, without "." and "..".
Result<std::vector<Entry>> ReadDir(const std::string& path);

Result<void> MkdirAll(const std::string& path, unsigned mode = 0755);
bool Exists(const std::string& path);
// Whether path is a regular file (or a link to one): a folder, FIFO or device is not.
bool IsFile(const std::string& path);
bool IsDir(const std::string& path);

// Go filepath.Clean, Join and Base.
std::string Clean(std::string_view path);
std::string Join(std::initializer_list<std::string_view> parts);
std::string Base(std::string_view path);
std::string Dir(std::string_view path);

}  // namespace kvirn::fsx
